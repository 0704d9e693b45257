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

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/state.hpp"

namespace qm::spawn {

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

}  // namespace qm::spawn
