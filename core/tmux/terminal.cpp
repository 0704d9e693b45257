#include "core/tmux/terminal.hpp"

#include "core/base/host.hpp"

namespace qm::tmux::terminal {

std::string attach_hint(std::string_view session) {
    return std::string("tmux -L ") + host::tmux_socket + " attach -t " + std::string(session);
}

std::string attach_command(std::string_view session) {
    return std::string(host::tmux_program) + " -L " + host::tmux_socket + " attach-session -t " +
           std::string(session);
}

// ---- recording ----

Status RecordingControl::open_window(const std::string& command) {
    std::lock_guard lock(mu_);
    calls_.push_back("open_window " + command);
    return window_answer;
}

Result<std::string> RecordingControl::open_split(const std::string& command) {
    std::lock_guard lock(mu_);
    calls_.push_back("open_split " + command);
    return split_answer;
}

Result<bool> RecordingControl::focus_grid() {
    std::lock_guard lock(mu_);
    calls_.push_back("focus_grid");
    return focus_answer;
}

void RecordingControl::close(const std::string& id) {
    std::lock_guard lock(mu_);
    calls_.push_back("close " + id);
}

std::vector<std::string> RecordingControl::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace qm::tmux::terminal
