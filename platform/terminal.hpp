#pragma once
// The platform's terminal controls. On macOS Ghostty driven through
// AppleScript; on Linux an X11 terminal found and focused with xdotool, or,
// with no display, a clear text telling the user how to attach by hand.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/tmux/terminal.hpp"
#include "platform/x11_windows.hpp"

namespace qm::platform {

using tmux::terminal::Control;

// Text made safe inside an AppleScript string literal: \ first, then ".
std::string applescript_escape(std::string_view text);

// Runs `<program> -e script`; the trimmed stdout, or "osascript: <reason>".
Result<std::string> osascript(std::string_view script, const std::string& program = "/usr/bin/osascript");

// Ghostty through AppleScript. The program paths are fields so tests can run
// the exact scripts against a fake osascript.
struct AppleScriptControl : Control {
    std::string osascript = "/usr/bin/osascript";
    std::string osascript_on_path = "osascript";  // the new-window call looks it up on PATH
    std::string pgrep = "/usr/bin/pgrep";
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    Result<bool> focus_pin() override;
    void close(const std::string& id) override;
};

// Where the grid's terminal goes: most of the work area, centred in it, so a
// grid of several panes fits as it would in a terminal sized by hand.
x11::PixelRect grid_terminal_rect(const x11::PixelRect& work_area);

// An X11 terminal (x-terminal-emulator, else xterm) started detached; windows
// found by title and focused with xdotool. Once the grid's new terminal
// shows, its class is recorded for the companions (x11::record_terminal_class)
// and it is sized to grid_terminal_rect of the main screen's work area (a
// terminal starts at 80x24 characters, too small for a grid).
struct X11Control : Control {
    std::string terminal;            // empty: x-terminal-emulator on PATH, else xterm
    std::string xdotool = "xdotool";
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    Result<bool> focus_pin() override;
    void close(const std::string& id) override;
    // X window ids of the grid's terminal windows, in xdotool's order.
    std::vector<std::string> grid_windows() const;
    // X window ids of the terminals showing the pinned window, in xdotool's order.
    std::vector<std::string> pin_windows() const;
};

// No display: every operation says how to attach by hand.
struct NoDisplayControl : Control {
    Status open_window(const std::string& command) override;
    Result<std::string> open_split(const std::string& command) override;
    Result<bool> focus_grid() override;
    Result<bool> focus_pin() override;
    void close(const std::string& id) override;
};

// This host's form, chosen now (on Linux by DISPLAY).
std::shared_ptr<Control> host_terminal();

}  // namespace qm::platform
