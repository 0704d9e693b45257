#pragma once
// The pinned side window: a second session grouped with the main one, kept on
// one workspace window and shown in a terminal beside the grid. Also focusing
// the grid's terminal window, which other parts call.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/host.hpp"
#include "core/base/result.hpp"
#include "core/tmux/terminal.hpp"

namespace qm::tmux {

struct PinState {
    std::string window;  // tmux window name
    std::string name;    // display name (@name, else the window name)
    bool operator==(const PinState&) const = default;
};

Status pin_set(std::string_view window, terminal::Control& term);
// Never fails: every step is best effort.
Status pin_clear(terminal::Control& term);
// None when nothing is pinned; an error when the pinned window is gone.
Result<std::optional<PinState>> pin_status();

Status open_pin_split(terminal::Control& term);
// "set-option -t <session> <line>" for every non-blank line of show-options output.
std::string copy_session_options(std::string_view options, std::string_view session);

// Brings the grid's terminal window to the front.
Status focus_terminal(terminal::Control& term);

inline constexpr const char* msg_no_grid = "the grid is not running";
inline const std::string msg_no_grid_window = std::string("no \u25c6 quiltmark window found in ") + host::words.terminal;

}  // namespace qm::tmux
