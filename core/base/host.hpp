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

// The tmux socket name (-L) and the main session of every workspace window.
inline constexpr const char* tmux_socket = "quiltmark";

}  // namespace qm::host
