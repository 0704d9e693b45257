#pragma once
// Window maps: every window of the private tmux server drawn as its panes'
// rectangles, each pane coloured by what its agent is doing, and the board
// query that answers the waiting list and the maps together.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/attention/attention.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"

namespace qm::attention {

struct GridPane {
    std::string pane;
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string cmd;
    std::string state;   // "working", "waiting" or "idle"
    std::string colour;  // the pane's waiting entry's colour, empty without one
    bool operator==(const GridPane&) const = default;
};

struct GridWindow {
    std::string window;  // the tmux window name
    std::string name;    // the workspace's name for it, else the window name
    uint32_t cols = 0;
    uint32_t rows = 0;
    std::vector<GridPane> panes;
    bool operator==(const GridWindow&) const = default;
};

struct Board {
    std::vector<Waiting> rows;
    std::vector<GridWindow> windows;
};

json::Json to_json(const GridPane& v);
json::Json to_json(const GridWindow& v);
json::Json to_json(const std::vector<GridWindow>& v);
json::Json to_json(const Board& v);

// The pane listing's format; the pin session's panes are left out by the filter.
inline constexpr std::string_view grid_filter = "#{!=:#{session_name},quiltmark-pin}";
inline constexpr std::string_view grid_format =
    "#{pane_id}|#{pane_left}|#{pane_top}|#{pane_width}|#{pane_height}|#{pane_current_command}|#{window_name}";

// Windows from one listing, given the session -> workspace name map and the waiting rows.
std::vector<GridWindow> grid_parse(std::string_view listing,
                                   const std::unordered_map<std::string, std::string>& names,
                                   const std::vector<Waiting>& rows);

// The maps of every window. Fails only when tmux cannot be started
// ("could not reach the quiltmark tmux server: {}"); no server is no windows.
Result<std::vector<GridWindow>> grid_from(state::DbPool& db, const std::vector<Waiting>& rows);
// The waiting list and the maps; either failure fails the whole board.
Result<Board> board(state::DbPool& db);
// The maps alone; an unreadable waiting list counts as empty.
Result<std::vector<GridWindow>> grid(state::DbPool& db);

}  // namespace qm::attention
