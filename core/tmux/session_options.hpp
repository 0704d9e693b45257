#pragma once
// The look and feel of the private tmux server, applied at every launch:
// server and session options, the status line, the hooks that keep the most
// recent window next to the left and report focus to the qm tool, and the
// key and mouse bindings. Bindings that need the qm tool fall back to a short
// message or to tmux's own behaviour when it is not installed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux {

inline constexpr const char* scratch_agent_cmd = "claude --dangerously-skip-permissions";
inline constexpr const char* msg_no_qm = "quiltmark: no qm at ~/.local/bin/qm (run qm install)";
inline constexpr const char* msg_install_qm = "run qm install to install qm";

// Everything, as commands for a launch to chain with its own: it reads the
// pin (`pin_window`) and the windows of every session ("<session>:<index>",
// as `list-windows -a` gives them) along with its other reads. Run in order,
// they stop at the first failing command with the runner's text.
std::vector<Step> session_option_steps(const std::optional<std::string>& pin, const std::vector<std::string>& windows);

// The global most-recent-window hook, then (when the main session exists) the
// main session's own hook that also names the window and honours the pin.
Status set_mru(const std::optional<std::string>& pin);
std::string mru_hook(const std::optional<std::string>& pin);
// The commands of `set_mru`, for callers that chain them with their own: the
// session's hook is not needed when the main session is gone.
std::vector<Step> mru_steps(const std::optional<std::string>& pin);

// "<qm> attention door" with the qm path of the user's ~/.local/bin, shell-quoted.
std::string attention_door();
// The user's ~/.local/bin/qm ("" for HOME when it is unset or not UTF-8).
std::string qm_tool_path();

// '<tool>' <arguments>, with the tool path made safe for a shell word and for
// tmux's format expansion.
std::string qm_cmd(std::string_view tool, std::string_view args);
std::vector<std::string> qm_key(std::string_view key, std::string_view tool, bool present, std::string_view args,
                                const std::vector<std::string>& fallback);
std::vector<std::string> qm_hook(std::string_view hook, std::string_view tool, bool present, std::string_view args);
std::vector<std::string> grab_binding(std::string_view tool, bool present);
std::vector<std::string> jump_binding(std::string_view tool, bool present);
std::vector<std::string> files_binding(std::string_view tool, bool present);
std::vector<std::string> snap_binding(std::string_view tool, bool present);
std::vector<std::string> keys_binding(std::string_view tool, bool present);

// Shell texts of the bindings that drive tmux from a shell; each embeds the
// platform's tmux program.
std::string next_window_cmd();
std::string prev_window_cmd();
std::string scratch_cmd();
std::string close_window_cmd();

}  // namespace qm::tmux
