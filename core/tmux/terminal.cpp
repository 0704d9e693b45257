/*
 * Raises the terminal that shows a pane, and builds the attach texts for sessions of the private
 * server.
 */
#include "core/tmux/terminal.hpp"

#include "core/base/host.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux::terminal {

Result<bool> raise_terminal_of(std::string_view pane, Control& term) {
    // A failed or true focus_pin is the answer; false, meaning no terminal of its own, falls
    // through to the grid's.
    if (in_pinned_window(pane)) {
        auto pinned = term.focus_pin();
        if (!pinned || *pinned) return pinned;
    }
    return term.focus_grid();
}

std::string attach_hint(std::string_view session) {
    return std::string("tmux -L ") + host::tmux_socket + " attach -t " + std::string(session);
}

std::string grid_attach_hint() { return attach_hint(main_session); }
std::string pin_attach_hint() { return attach_hint(pin_session); }

std::string attach_command(std::string_view session) {
    return std::string(host::tmux_program) + " -L " + host::tmux_socket + " attach-session -t " +
           std::string(session);
}

}  // namespace qm::tmux::terminal
