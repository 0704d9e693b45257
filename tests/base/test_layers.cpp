// The build's include check, run on a small tree of its own: an include
// against the layers stops it in either form, and so does one that climbs
// out of a folder with ".."; system headers and includes the table allows
// pass.
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

const std::string source_root = std::string(QM_TEST_FIXTURES) + "/../..";

}  // namespace

TEST(LayerCheck, ReadsBothIncludeForms) {
    struct Case {
        const char* file;
        const char* include;
        const char* refusal;  // the line the check reports, or null when it passes
    } cases[] = {
        {"core/base/a.cpp", "#include <core/tmux/tmux.hpp>",
         "core/base/a.cpp includes <core/tmux/tmux.hpp>: core/base may include nothing outside it"},
        {"core/base/a.cpp", "#include \"core/tmux/tmux.hpp\"",
         "core/base/a.cpp includes \"core/tmux/tmux.hpp\": core/base may include nothing outside it"},
        {"core/base/a.cpp", "  #  include <core/tmux/tmux.hpp>", "core/base/a.cpp includes <core/tmux/tmux.hpp>"},
        // The folder prefix matches, and ".." leaves it for a layer above.
        {"core/base/text.hpp", "#include <core/base/../tmux/tmux.hpp>",
         "core/base/text.hpp includes <core/base/../tmux/tmux.hpp>: \"..\" in an include path"},
        {"core/base/text.hpp", "#include \"core/base/../tmux/tmux.hpp\"",
         "core/base/text.hpp includes \"core/base/../tmux/tmux.hpp\": \"..\" in an include path"},
        {"core/base/a.cpp", "#include <sys/stat.h>", nullptr},
        {"core/tmux/a.cpp", "#include <core/base/result.hpp>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.include);
        test::TempDir root;
        test::write_file(root / "core/tmux/tmux.hpp", "#pragma once\n");
        test::write_file(root / "core/base/result.hpp", "#pragma once\n");
        test::write_file(root / c.file, std::string(c.include) + "\n");
        auto r = proc::run(proc::cmd("cmake", {"-DROOT=" + root.path(), "-P", source_root + "/cmake/check_layers.cmake"}));
        ASSERT_TRUE(r) << r.error();
        if (!c.refusal) {
            EXPECT_TRUE(r->ok()) << r->err;
            continue;
        }
        EXPECT_FALSE(r->ok());
        EXPECT_NE(r->err.find(c.refusal), std::string::npos) << r->err;
    }
}
