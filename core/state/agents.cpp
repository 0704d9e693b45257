/*
 * A fixed table of six agents gives each id a label, a program and extra arguments. find_agent
 * scans the table in order, and pane_spec copies the chosen row's views into a PaneSpec that owns
 * its strings.
 */
#include "core/state/agents.hpp"

namespace qm::state::agents {

namespace {
constexpr std::string_view skip_perms[] = {"--dangerously-skip-permissions"};
constexpr std::string_view bypass[] = {"--dangerously-bypass-approvals-and-sandbox"};
constexpr std::string_view login[] = {"-l"};

constexpr Agent rows[] = {
    {"claude", "Claude Code", "claude", {}},
    {"claude-yolo", "Claude (skip perms)", "claude", skip_perms},
    {"codex", "Codex (yolo)", "codex", bypass},
    {"gemini", "Gemini", "gemini", {}},
    {"bash", "bash", "bash", login},
    {"zsh", "zsh", "zsh", login},
};
}  // namespace

std::span<const Agent> table() { return rows; }

const Agent& find_agent(std::string_view id) {
    for (const auto& a : rows)
        if (a.id == id) return a;
    // An unknown id, the empty one included, gets the first row ("claude"), so every id yields a
    // runnable command.
    return rows[0];
}

PaneSpec pane_spec(std::string_view id) {
    const Agent& a = find_agent(id);
    PaneSpec spec{std::string(a.program), {}};
    spec.args.reserve(a.args.size());
    for (auto arg : a.args) spec.args.emplace_back(arg);
    return spec;
}

}  // namespace qm::state::agents
