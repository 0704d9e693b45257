#pragma once
// Everything that creates, changes or destroys a workspace's window in the
// main session: launch (session, idle window, panes, layout, lazy panes,
// display name, a terminal when none shows the session), single pane
// additions and removals, layouts, the graceful stop and the name sync.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/agents.hpp"
#include "core/state/launch_spec.hpp"
#include "core/state/layout.hpp"
#include "core/base/result.hpp"
#include "core/tmux/terminal.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux {

// Where an added pane goes: spanning the window's full height beside the
// others, its full width below them, or an ordinary split of the last pane.
enum class FullSpan : uint8_t { beside = 0, below = 1, none = 2 };

// Answers success or the failure text; see the launch notes in the .cpp.
// With no client showing the session, `term` opens a terminal window on it.
Status launch_workspace(const state::LaunchSpec& spec, terminal::Control& term);

// The user's kill: the graceful stop.
Status kill_workspace(std::string_view window);
// Interrupts and asks every agent to exit, waits 0.8 s, kills what is left
// of each live pane's process tree, then the window. Only the final
// kill-window can fail.
Status kill_window_inner(std::string_view window);

// Splits the highest-numbered pane; answers the new tmux pane index. The new
// pane carries `mark` when one is given.
Result<uint32_t> add_pane(std::string_view window, const state::PaneSpec& pane, const std::optional<std::string>& cwd,
                          state::Layout layout, FullSpan span, bool select, const std::optional<PaneMark>& mark = std::nullopt);
// Kills the pane with this tmux index when it carries `expected` (else a
// failure of kind `stale`, and nothing is killed); refuses to kill the last
// pane. The marks of the panes after it move up one place.
Status drop_pane(std::string_view window, uint32_t pane_index, const PaneMark& expected, state::Layout layout);
// False (and no tmux command) when the window does not run.
Result<bool> apply_layout(std::string_view window, state::Layout layout);

// Sets `@name` on running windows whose display name differs.
void sync_window_names(const std::vector<state::NameEntry>& entries);

// The shell command an idle pane runs until it is selected.
std::string lazy_placeholder(std::string_view program);

}  // namespace qm::tmux
