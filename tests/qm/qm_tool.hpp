#pragma once
// The built qm tool, run the way its callers run it, for the tool's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"

namespace qm::test {

inline const std::string qm_path = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/qm";

// Runs the tool to its end with `input` on standard input.
inline proc::Output qm_run(const std::vector<std::string>& args, const std::string& input = "") {
    proc::ignore_sigpipe();
    auto c = proc::cmd(qm_path, args);
    c.input = proc::Input::bytes;
    c.input_bytes = input;
    auto r = proc::run(c);
    EXPECT_TRUE(r) << "qm could not start: " << (r ? "" : r.error());
    return r ? *r : proc::Output{};
}

}  // namespace qm::test
