#pragma once
// The saved workspaces: one row each in the `workspaces` table, the pane list
// as a JSON array in one column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/state/launch_spec.hpp"
#include "core/state/layout.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"

namespace qm::state {

// One pane of a workspace: the agent it runs (JSON key "agentId").
struct PaneConfig {
    std::string agent_id;

    friend bool operator==(const PaneConfig&, const PaneConfig&) = default;
    static Result<PaneConfig> from_json(const json::Json& v);
};

json::Json to_json(const PaneConfig& p);

struct Workspace {
    std::string id;
    std::string name;
    std::string session;  // tmux window name in the main session; unique
    int64_t rows = 0;
    int64_t cols = 0;
    Layout layout;
    std::optional<std::string> cwd;
    bool preflight = true;
    std::vector<PaneConfig> panes;

    friend bool operator==(const Workspace&, const Workspace&) = default;

    // Pads the pane list with the default agent up to the grid (at most
    // registry::max_panes); a longer list stays as it is.
    void normalize();
    // Appends a pane and re-derives the grid; answers the new pane's index.
    size_t push_pane(std::string_view agent_id);
    // rows × cols from the pane count: rows is the largest divisor of the
    // count not above its square root.
    void regrid();
    LaunchSpec to_launch_spec(bool focus) const;

    static Result<Workspace> from_json(const json::Json& v);
};

json::Json to_json(const Workspace& w);

namespace registry {

// No workspace holds more panes than this, whatever its grid says.
inline constexpr size_t max_panes = 64;

// Why a record may not be saved (no operation prefix): a session name tmux
// could misread or that is reserved, or more than max_panes panes.
Status check(const Workspace& w);

Result<std::optional<Workspace>> get(state::DbPool& db, std::string_view id);
// Every workspace, oldest first.
Result<std::vector<Workspace>> list(state::DbPool& db);
Status save_one(state::DbPool& db, const Workspace& w);
// Answers whether a row was deleted.
Result<bool> delete_one(state::DbPool& db, std::string_view id);
// Moves a whole list into an empty registry; answers how many were given.
Result<size_t> import(state::DbPool& db, const std::vector<Workspace>& list);

// The listing on a connection already held (no prefix on errors), for
// callers that run it inside their own unit of work.
Result<std::vector<Workspace>> list_in(db::Conn& conn);

}  // namespace registry
}  // namespace qm::state
