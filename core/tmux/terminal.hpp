#pragma once
// Terminal control: open a terminal window running a command, split a
// terminal beside the grid's, bring the grid's window to the front, close a
// split. On macOS this is Ghostty driven through AppleScript; on Linux an X11
// terminal found and focused with xdotool, or, with no display, a clear text
// telling the user how to attach by hand. Tests swap in a recording form.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace qm::terminal {

// Title prefix tmux gives the grid's terminal (its set-titles-string).
inline constexpr const char* grid_title = "\u25c6 quiltmark";

// Text made safe inside an AppleScript string literal: \ first, then ".
std::string applescript_escape(std::string_view text);

// Runs `<program> -e script`; the trimmed stdout, or "osascript: <reason>".
Result<std::string> osascript(std::string_view script, const std::string& program = "/usr/bin/osascript");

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

// Ghostty through AppleScript. The program paths are fields so tests can run
// the exact scripts against a fake osascript.
struct AppleScriptControl : Control {
    std::string osascript = "/usr/bin/osascript";
    std::string osascript_on_path = "osascript";  // the new-window call looks it up on PATH
    std::string pgrep = "/usr/bin/pgrep";
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    void close(const std::string& id) override;
};

// A rectangle of the screen in X11 pixels, origin top-left.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
// The first desktop's work area from `xprop -root -notype _NET_WORKAREA`
// ("_NET_WORKAREA = 0, 27, 1920, 1053, ..."); none without four numbers.
std::optional<Rect> parse_workarea(std::string_view text);
// The screen from `xdotool getdisplaygeometry` ("1280 800").
std::optional<Rect> parse_display_geometry(std::string_view text);
// Where the grid's terminal goes: most of the work area, centred in it, so a
// grid of several panes fits as it would in a terminal sized by hand.
Rect grid_terminal_rect(const Rect& work_area);

// An X11 terminal (x-terminal-emulator, else xterm) started detached; windows
// found by title and focused with xdotool. The grid's new terminal is sized
// to grid_terminal_rect of the work area once it shows (a terminal starts at
// 80x24 characters, too small for a grid).
struct X11Control : Control {
    std::string terminal;            // empty: x-terminal-emulator on PATH, else xterm
    std::string xdotool = "xdotool";
    std::string xprop = "xprop";
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    void close(const std::string& id) override;
    // X window ids of the grid's terminal windows, in xdotool's order.
    std::vector<std::string> grid_windows() const;
};

// No display: every operation says how to attach by hand.
struct NoDisplayControl : Control {
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    void close(const std::string& id) override;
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

// The form in force: the one set for tests, else the platform's (on Linux
// chosen by DISPLAY at each call).
std::shared_ptr<Control> active();
// Tests only: use this form until reset with nullptr.
void set_active(std::shared_ptr<Control> control);

// The text a user types to attach to a session by hand.
std::string attach_hint(std::string_view session);
// The command a terminal runs to attach to a session of the private server.
std::string attach_command(std::string_view session);

}  // namespace qm::terminal
