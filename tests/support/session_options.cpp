/*
 * Applies the session options as a launch does. It lists every window in every session, then runs
 * the option steps for the current pin window and that list, and returns the first step's error.
 */
#include "tests/support/session_options.hpp"

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tmux/session_options.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::test {

Status apply_session_options() {
    // A failed listing reads as no windows.
    std::vector<std::string> windows;
    auto listed = proc::run(tmux::tmux_cmd({"list-windows", "-a", "-F", "#{session_name}:#{window_index}"}));
    if (listed && listed->ok()) windows = nonblank_lines(lossy_utf8(listed->out));
    if (auto r = tmux::run_steps(tmux::session_option_steps(tmux::pin_window(), windows)); !r) return r.error();
    return {};
}

}  // namespace qm::test
