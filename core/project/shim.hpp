#pragma once
// The tmux shim: stands in front of the real tmux so that a pane or window
// command given without a target inside a pane acts on that pane rather than
// on the session's current one. Arguments and environment values are raw
// bytes (std::string as a byte string); nothing is decoded.
#include <optional>
#include <string>
#include <vector>

namespace qm::project::shim {

// The rewritten argument list: the global flags as given, the command, "-t"
// and `pane`, then the rest unchanged. None means: pass the arguments through
// as they are. `tmux` and `pane` are the values of TMUX and TMUX_PANE. Pure.
std::optional<std::vector<std::string>> decide(const std::vector<std::string>& args,
                                               const std::optional<std::string>& tmux,
                                               const std::optional<std::string>& pane);

// Replaces the process with the real tmux (QM_TMUX_SHIM_REAL, else the
// platform's tmux program) given the decided arguments. Returns only when no
// program could be started: the error line is on standard error and the
// answer is 127. A candidate that is this very program (the link in front of
// tmux found on PATH) is never executed.
int exec(const std::vector<std::string>& args);

}  // namespace qm::project::shim
