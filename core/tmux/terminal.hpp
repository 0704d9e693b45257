#pragma once
// Terminal control: open a terminal window running a command, split a
// terminal beside the grid's, bring the grid's window to the front, close a
// split. The platform's forms (AppleScript on macOS, X11 on Linux) live in
// platform/terminal; whoever drives the grid's terminal is handed one.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    // Closes the terminal with the id; best effort.
    virtual void close(const std::string& id) = 0;
};

// Records every call and answers what the test set.
struct RecordingControl : Control {
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    void close(const std::string& id) override;
    std::vector<std::string> calls() const;

    Status window_answer{};
    Result<std::string> split_answer = std::string("grid-term|pin-term");
    Result<bool> focus_answer = true;

private:
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

// Bringing a terminal window to the front takes outside programs only, so
// both forms live here: the platform's controls answer focus_grid with them,
// and the qm tool raises the terminal after a jump without a Control.

// Ghostty's grid window through AppleScript (pgrep first: asking a Ghostty
// that is not running would start it); false when there is no grid window.
Result<bool> focus_ghostty_grid(const std::string& osascript = "/usr/bin/osascript",
                                const std::string& pgrep = "/usr/bin/pgrep");
// X window ids of the grid's terminal windows, found by the title tmux sets,
// in xdotool's order; only mapped ones when asked.
std::vector<std::string> x11_grid_windows(const std::string& xdotool = "xdotool", bool visible_only = false);
// Activates the first grid window; false when there is none.
Result<bool> focus_x11_grid(const std::string& xdotool = "xdotool");
// X window ids of the terminals showing the pinned window, found by the
// title tmux sets for the pin session, in xdotool's order.
std::vector<std::string> x11_pin_windows(const std::string& xdotool = "xdotool");
// Brings the terminal that shows the pane to the front, after a jump: the
// pinned terminal for a pane of the pinned window, else (and when no
// terminal shows the pin) the grid's. Ghostty on macOS, else the X11 form
// while DISPLAY is set; with no display there is no window to raise (false).
Result<bool> raise_terminal_of(std::string_view pane);

// The text a user types to attach to a session by hand.
std::string attach_hint(std::string_view session);
// The command a terminal runs to attach to a session of the private server.
std::string attach_command(std::string_view session);

}  // namespace qm::tmux::terminal
