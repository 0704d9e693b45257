#pragma once
// A terminal control for tests: records every call and answers what the
// test set, so no terminal window opens.
#include <mutex>
#include <string>
#include <vector>

#include "core/tmux/terminal.hpp"

namespace qm::test {

struct RecordingControl : tmux::terminal::Control {
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    Result<bool> focus_pin() override;
    void close(const std::string& id) override;
    std::vector<std::string> calls() const;

    Status window_answer{};
    Result<std::string> split_answer = std::string("grid-term|pin-term");
    Result<bool> focus_answer = true;
    Result<bool> pin_answer = false;

private:
    void record(std::string call);
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace qm::test
