#pragma once
// Create and launch requests that other processes queue in the state
// database: claimed in one transaction, then finished with their outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"

namespace qm::state {

struct PendingCreate {
    std::string id;
    std::string name;
    std::optional<std::string> cwd;
    int64_t rows = 0;
    int64_t cols = 0;
    std::string agent_id;  // JSON "agentId"
    bool launch = true;

    friend bool operator==(const PendingCreate&, const PendingCreate&) = default;
};

struct PendingLaunch {
    std::string id;
    std::string workspace_id;  // JSON "workspaceId"

    friend bool operator==(const PendingLaunch&, const PendingLaunch&) = default;
};

json::Json to_json(const PendingCreate& p);
json::Json to_json(const PendingLaunch& p);

namespace index {

// Claims every pending request, oldest first: they turn 'claimed' and are
// never offered again. A failure claims nothing.
Result<std::vector<PendingCreate>> take_pending_creates_inner(state::DbPool& db);
Result<std::vector<PendingLaunch>> take_pending_launches_inner(state::DbPool& db);

// Records how a request ended: 'error' when an error text is given (even an
// empty one), else 'done'. An unknown id is not an error.
Status finish_create_inner(state::DbPool& db, std::string_view id, const std::optional<std::string>& workspace_id,
                           const std::optional<std::string>& error);
Status finish_launch_inner(state::DbPool& db, std::string_view id, const std::optional<std::string>& error);

}  // namespace index
}  // namespace qm::state
