#include "core/spawn.hpp"

#include <algorithm>
#include <thread>
#include <unistd.h>

#include "core/sqlite.hpp"

namespace qm::spawn {

namespace {

constexpr auto retry_pause = std::chrono::milliseconds(150);

std::string lock_error(const std::string& e) { return "spawn lock: " + e; }

}  // namespace

SpawnLock& SpawnLock::operator=(SpawnLock&& o) noexcept {
    if (this != &o) {
        release();
        db_ = std::move(o.db_);
        holder_ = std::move(o.holder_);
        acquired_at_ = o.acquired_at_;
    }
    return *this;
}

void SpawnLock::release() noexcept {
    if (!db_) return;
    auto db = std::move(db_);
    db_.reset();
    try {
        // The acquisition time tells our row from one that another thread of
        // this process (same holder text) took over after our lease ran out.
        db->with_conn([&](db::Conn& c) {
            auto st = c.prepare("DELETE FROM spawn_lock WHERE id = 1 AND holder = ?1 AND acquired_at = ?2");
            if (!st) return;
            st->bind(1, std::string_view(holder_)).bind(2, acquired_at_);
            (void)st->run();
        });
    } catch (...) {
        // A release must never throw; a row left behind expires with its lease.
    }
}

Result<std::optional<SpawnLock>> try_acquire(const state::Db& db, std::string_view origin) {
    std::string holder = std::string(origin) + ":" + std::to_string(::getpid());
    auto r = db->with_conn([&](db::Conn& c) -> Result<std::optional<int64_t>> {
        // The write lock is taken before the check, so two processes cannot
        // both see a free row.
        if (auto s = c.exec("BEGIN IMMEDIATE"); !s) return fail(s.error());
        int64_t now = db::unix_now();
        auto q = c.prepare("SELECT COUNT(*) FROM spawn_lock WHERE id = 1 AND expires_at > ?1");
        if (!q) return fail(q.error());
        q->bind(1, now);
        auto row = q->step();
        if (!row) return fail(row.error());
        auto count = *row ? q->i64(0) : Result<int64_t>(0);
        if (!count) return fail(count.error());
        if (*count != 0) {
            if (auto s = c.exec("COMMIT"); !s) return fail(s.error());
            return std::optional<int64_t>{};
        }
        auto ins = c.prepare(
            "INSERT INTO spawn_lock (id, holder, acquired_at, expires_at) VALUES (1, ?1, ?2, ?3) "
            "ON CONFLICT(id) DO UPDATE SET holder = excluded.holder, acquired_at = excluded.acquired_at, "
            "expires_at = excluded.expires_at");
        if (!ins) return fail(ins.error());
        ins->bind(1, std::string_view(holder)).bind(2, now).bind(3, now + lease_secs);
        if (auto n = ins->run(); !n) return fail(n.error());
        if (auto s = c.exec("COMMIT"); !s) return fail(s.error());
        return std::optional<int64_t>(now);
    });
    if (!r) return fail(lock_error(r.error()));
    if (!*r) return std::optional<SpawnLock>{};
    return std::optional<SpawnLock>(SpawnLock(db, std::move(holder), **r));
}

Result<SpawnLock> acquire_blocking(const state::Db& db, std::string_view origin, uint64_t wait_secs) {
    // Capped so a huge wait cannot overflow the clock; a year is forever here.
    auto wait = std::chrono::seconds(std::min<uint64_t>(wait_secs, 365ull * 24 * 3600));
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = try_acquire(db, origin);
        if (!r) return fail(r.error());
        if (*r) return std::move(**r);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another process has been spawning for more than " + std::to_string(wait_secs) + "s");
        std::this_thread::sleep_for(retry_pause);
    }
}

}  // namespace qm::spawn
