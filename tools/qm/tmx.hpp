#pragma once
// The tool's calls into the private tmux server (-L quiltmark).
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace qm::tool {

// Runs tmux with the arguments; stdout on exit 0, else the runner's error text.
Result<std::string> tmux(const std::vector<std::string>& args);

// One value printed by display-message for a target; none when the target
// does not exist or tmux is not running.
std::optional<std::string> tmux_format(const std::string& target, const std::string& format);

// Selects the pane and its window where the grid shows them; "no pane <id>"
// when there is none.
Status show_pane(const std::string& pane);

// A pane option's value (pane scope), empty when unset.
std::string pane_option(const std::string& pane, const std::string& name);
// A window option's value for the window holding the target, empty when unset.
std::string window_option(const std::string& target, const std::string& name);

// The pane the user is in: TMUX_PANE when set, else the server's current pane.
std::optional<std::string> current_pane();

// "%12" and nothing else: pane ids end up in file names and tmux targets.
bool valid_pane_id(const std::string& pane);

}  // namespace qm::tool
