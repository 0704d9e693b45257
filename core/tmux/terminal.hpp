#pragma once
// Terminal control: open a terminal window running a command, split a
// terminal beside the grid's, bring the grid's window to the front, close a
// split. The platform's forms (AppleScript on macOS, X11 on Linux) live in
// platform/terminal; whoever drives the grid's terminal is handed one.
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::tmux::terminal {

// Title prefix tmux gives the grid's terminal (its set-titles-string).
inline constexpr const char* grid_title = "\u25c6 quiltmark";
// Title prefix tmux gives the terminal that shows the pinned window.
inline constexpr const char* pin_title = "\u25c6 quiltmark \u00b7 pinned";

// How the grid's terminal and its neighbours are driven.
struct Control {
    virtual ~Control() = default;
    // A new terminal window running the shell command text.
    virtual Status open_window(const std::string& command) = 0;
    // A terminal beside the grid's running the command; answers
    // "<grid terminal id>|<new terminal id>" (either part may be empty).
    virtual Result<std::string> open_split(const std::string& command) = 0;
    // Brings the grid's window to the front; false when there is none.
    virtual Result<bool> focus_grid() = 0;
    // Brings the pinned window's own terminal to the front; false when there
    // is none (where the pin is a split of the grid's window, never one).
    virtual Result<bool> focus_pin() = 0;
    // Closes the terminal with the id; best effort.
    virtual void close(const std::string& id) = 0;
};

// Brings the terminal that shows the pane to the front, after a jump: the
// pinned window's own terminal for a pane of the pinned window, else (and
// when no terminal of its own shows the pin) the grid's.
Result<bool> raise_terminal_of(std::string_view pane, Control& term);

// The text a user types to attach to a session by hand.
std::string attach_hint(std::string_view session);
// The same for the grid's session and for the pinned one, for the platform's
// controls, which see no more of the tmux layer than this header.
std::string grid_attach_hint();
std::string pin_attach_hint();
// The command a terminal runs to attach to a session of the private server.
std::string attach_command(std::string_view session);

}  // namespace qm::tmux::terminal
