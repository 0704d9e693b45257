#pragma once
// Values that differ between the macOS product and the Linux host it is built
// and tested on. Each is one decision made at build time; everything that
// embeds one of them (bindings, hooks, attach commands) is built from here.

namespace qm::host {

#if defined(__APPLE__)
inline constexpr bool is_macos = true;
inline constexpr const char* tmux_program = "/opt/homebrew/bin/tmux";
// Value of LC_CTYPE for every tmux call.
inline constexpr const char* tmux_locale = "UTF-8";
#else
inline constexpr bool is_macos = false;
inline constexpr const char* tmux_program = "/usr/bin/tmux";
inline constexpr const char* tmux_locale = "C.UTF-8";
#endif

// Words of the system's texts that name a program, key or command of the
// desktop the user sits at. Each text is built from these where it is made
// (the web UI reads the same table from the backend); every other word of
// those texts is the same on both.
struct Words {
    const char* terminal;       // the terminal the grid opens in, after "in"
    const char* pin_window;     // where a pinned workspace shows, after "beside the grid, "
    const char* mod;            // the app window's command key, written before a key ("⌘K", "Ctrl+K")
    const char* palette_key;    // the terminal key of the jump palette (tmux's M-k)
    const char* files_key;      // the terminal key of the file tree (tmux's M-F)
    const char* machine;        // the user's computer, after "on" or "so"
    const char* install;        // the package manager's install command, before a package name
    const char* build_tools;    // what the companion apps' build from a checkout needs
    const char* banner_icon;    // the icon banners show when the notify app is missing
    const char* ghostty_reload; // the first half of the follow-up after an edit of Ghostty's keybinds
    const char* path_reload;    // the first half of the follow-up after an edit of the login rc; "{}" is the rc
    const char* snap_note;      // what the snap option needs, or does here
    const char* tick_note;      // what the user sees of the tick option
};

#if defined(__APPLE__)
inline constexpr Words words{
    .terminal = "Ghostty",
    .pin_window = "in the same Ghostty window",
    .mod = "\u2318",
    .palette_key = "\u2318K",
    .files_key = "\u2318\u21e7K",
    .machine = "this Mac",
    .install = "brew install",
    .build_tools = "xcode-select --install",
    .banner_icon = "the Script Editor icon",
    .ghostty_reload = "Quit Ghostty fully (\u2318Q) and reopen it",
    .path_reload = "Open a new terminal window",
    .snap_note = "Needs Rectangle.",
    .tick_note = "macOS shows a Background Activity notice once.",
};
#else
// The terminal is whatever x-terminal-emulator resolves to (else xterm), and
// a pin opens a terminal window of its own. The terminal's keys are tmux's
// Meta bindings, which Ghostty sends for the command keys on a Mac. The
// companion apps build against the desktop libraries they draw and sound with.
inline constexpr Words words{
    .terminal = "the terminal",
    .pin_window = "in a terminal window of its own",
    .mod = "Ctrl+",
    .palette_key = "Alt+K",
    .files_key = "Alt+Shift+F",
    .machine = "this computer",
    .install = "sudo apt install",
    .build_tools = "sudo apt install g++ libgtk-3-dev libx11-xcb-dev libpulse-dev libsndfile1-dev "
                   "libsqlite3-dev libsodium-dev",
    .banner_icon = "the desktop's default icon",
    .ghostty_reload = "If you use Ghostty, quit it fully and reopen it",
    // A terminal here starts a shell that is not a login shell: it keeps the
    // PATH the desktop session started with, from before the edit.
    .path_reload = "Log out and back in, or run `. {}` in an open shell",
    .snap_note = "It needs Rectangle on a Mac and has no effect here.",
    .tick_note = "It runs as a systemd user timer.",
};
#endif

// The folder in the application data folder where the notify app keeps its
// records of delivered banners. The freedesktop notification service keeps
// none a click could be traced back to; macOS's notification centre does, so
// there the app keeps nothing.
#if defined(__APPLE__)
inline constexpr const char* banner_store = "";
#else
inline constexpr const char* banner_store = "notify-banners";
#endif

// The tmux socket name (-L) and the main session of every workspace window.
inline constexpr const char* tmux_socket = "quiltmark";

}  // namespace qm::host
