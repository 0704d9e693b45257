#pragma once
// Changes that touch a workspace's record and its running window together
// (launch, add or drop a pane, change the layout), serialised between
// processes by one lease row in state.db. Record first, then tmux; when the
// tmux step fails the record is put back, so the two stay in line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/state/layout.hpp"
#include "core/state/registry.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"
#include "core/tmux/tmux.hpp"
#include "core/tmux/workspace_windows.hpp"

namespace qm::workspace {

// How long a taken lock counts as held; never renewed.
inline constexpr int64_t lease_secs = 60;
inline constexpr std::string_view dashboard_origin = "dashboard";
inline constexpr uint64_t launch_wait_secs = 90;
inline constexpr uint64_t change_wait_secs = 30;

// The held spawn lock. Move-only; the destructor releases it (deleting the
// row only while it is still ours) and never throws.
class SpawnLock {
public:
    SpawnLock(state::Db db, std::string holder, int64_t acquired_at)
        : db_(std::move(db)), holder_(std::move(holder)), acquired_at_(acquired_at) {}
    SpawnLock(SpawnLock&& o) noexcept
        : db_(std::move(o.db_)), holder_(std::move(o.holder_)), acquired_at_(o.acquired_at_) {}
    SpawnLock& operator=(SpawnLock&& o) noexcept;
    SpawnLock(const SpawnLock&) = delete;
    SpawnLock& operator=(const SpawnLock&) = delete;
    ~SpawnLock() { release(); }

    const std::string& holder() const { return holder_; }
    int64_t acquired_at() const { return acquired_at_; }
    // Releases now; later calls (and the destructor) do nothing.
    void release() noexcept;

private:
    state::Db db_;
    std::string holder_;
    int64_t acquired_at_ = 0;
};

// One attempt: the lock, none while another holder's lease runs, or
// "spawn lock: {}" when the database fails.
Result<std::optional<SpawnLock>> try_acquire(const state::Db& db, std::string_view origin);

// Tries at once, then every 150 ms until the wait has passed:
// "another process has been spawning for more than {}s".
Result<SpawnLock> acquire_blocking(const state::Db& db, std::string_view origin, uint64_t wait_secs);

// The answer of adding or removing a pane.
struct PaneChange {
    size_t index = 0;          // registry index of the pane added or removed
    std::string agent_id;      // that pane's agent
    bool live = false;         // the running window was changed too
    std::vector<tmux::PaneSize> sizes;  // every pane after the change; empty when not live or unreadable

    friend bool operator==(const PaneChange&, const PaneChange&) = default;
};

// {"index":..,"agentId":..,"live":..,"sizes":[[w,h],...]}
json::Json to_json(const PaneChange& change);

// Launches the workspace's window (or shows it when it already runs). The
// record is read again once the lock is held, so a change made meanwhile is
// what gets launched. `term` opens a terminal when none shows the session.
Status launch(const state::Db& db, std::string_view id, bool focus, std::string_view origin, uint64_t wait_secs,
              tmux::terminal::Control& term);
Status launch_from_dashboard(const state::Db& db, std::string_view id, bool focus, tmux::terminal::Control& term);

// Appends a pane running the agent; with a running window, splits it too.
Result<PaneChange> add_pane(const state::Db& db, std::string_view id, std::string_view agent_id,
                            std::optional<state::Layout> layout, tmux::FullSpan span, std::string_view origin,
                            uint64_t wait_secs);

// Removes the pane with this registry index from the record and the window.
Result<PaneChange> drop_pane(const state::Db& db, std::string_view id, size_t index, std::string_view origin,
                             uint64_t wait_secs);

// The record side of a removal, for a caller that already holds the lock and
// knows the tmux pane index.
Result<PaneChange> drop_registered(const state::Db& db, state::Workspace record, size_t index, bool live,
                                   uint32_t pane_index);

// True when the window runs and now has that layout, false when it does not run.
Result<bool> set_layout(const state::Db& db, std::string_view id, state::Layout layout, std::string_view origin,
                        uint64_t wait_secs);

// The tmux pane index of registry pane `index`: the index-th pane, in tmux's
// order, that is not marked @qm_extra, whatever the numbering starts at.
// Past the last such pane the count goes on beyond the highest index, so
// the kill fails and the record is put back.
uint32_t registry_to_tmux_index(std::string_view window, size_t index);

}  // namespace qm::workspace
