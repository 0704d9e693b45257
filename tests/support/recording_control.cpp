/*
 * Implements the test terminal control. Each overridden call appends its name and argument to a
 * list under a mutex, then returns the answer field the test set. Tests read the call order back
 * through calls().
 */
#include "tests/support/recording_control.hpp"

namespace qm::test {

void RecordingControl::record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

Status RecordingControl::open_window(const std::string& command) {
    record("open_window " + command);
    return window_answer;
}

Result<std::string> RecordingControl::open_split(const std::string& command) {
    record("open_split " + command);
    return split_answer;
}

Result<bool> RecordingControl::focus_grid() {
    record("focus_grid");
    return focus_answer;
}

Result<bool> RecordingControl::focus_pin() {
    record("focus_pin");
    return pin_answer;
}

void RecordingControl::close(const std::string& id) { record("close " + id); }

// Returns a copy taken under the lock, so a test can read it while another thread still records.
std::vector<std::string> RecordingControl::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace qm::test
