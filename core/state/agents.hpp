#pragma once
// The agent table: which program and arguments a pane runs for an agent id.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::state {

// The command of one pane.
struct PaneSpec {
    std::string program;
    std::vector<std::string> args;

    friend bool operator==(const PaneSpec&, const PaneSpec&) = default;
};

namespace agents {

struct Agent {
    std::string_view id;
    std::string_view label;
    std::string_view program;
    std::span<const std::string_view> args;
};

// The agent a pane gets when none is named.
inline constexpr std::string_view default_agent = "claude";

// The six rows, in the order the pickers show them.
std::span<const Agent> table();

// The row with exactly this id; an unknown id selects the first row.
const Agent& find_agent(std::string_view id);

PaneSpec pane_spec(std::string_view id);

}  // namespace agents
}  // namespace qm::state
