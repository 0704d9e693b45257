/*
 * Carries out workspace changes that must touch both the saved record and the running tmux window,
 * under a lease row with id 1 in the spawn_lock table. Each change first takes that lease through
 * `acquire_blocking`, which retries `try_acquire`. The returned `SpawnLock` holds the lease until
 * it goes out of scope when the function returns. While the lease is held, the record is read
 * again and saved, and only then is tmux changed; when tmux fails, `put_back` saves the record as
 * it was before.
 */
#include "core/workspace/spawn.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <unistd.h>

#include "core/base/sqlite.hpp"
#include "core/base/text.hpp"

namespace qm::workspace {

namespace {

constexpr auto retry_pause = std::chrono::milliseconds(150);

std::string lock_error(const std::string& e) { return "spawn lock: " + e; }

}  // namespace

// Lets go of any lock this object still holds before taking over the other's; a self-move does
// nothing.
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
    // The handle is taken out before the delete, so a second call or the destructor finds none and
    // returns at once, even when the delete throws.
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
    // The holder text is the origin plus the process id, e.g. "dashboard:4242"; threads of one
    // process with the same origin share it.
    std::string holder = std::string(origin) + ":" + std::to_string(::getpid());
    auto r = db->with_conn([&](db::Conn& c) {
        // The write lock is taken before the check, so two processes cannot
        // both see a free row.
        return c.transaction(db::Begin::immediate, [&]() -> Result<std::optional<int64_t>> {
            int64_t now = db::unix_now();
            // Only a row whose lease has not run out blocks: with a 60 s lease taken at 1000, a
            // try at 1059 sees it, and one at 1060 does not.
            auto q = c.prepare("SELECT COUNT(*) FROM spawn_lock WHERE id = 1 AND expires_at > ?1");
            if (!q) return q.error();
            q->bind(1, now);
            auto row = q->step();
            if (!row) return row.error();
            // No row at all reads as a count of 0.
            auto count = *row ? q->i64(0) : Result<int64_t>(0);
            if (!count) return count.error();
            // An empty optional from the transaction means someone else holds the lock.
            if (*count != 0) return std::optional<int64_t>{};
            // An expired row is overwritten in place rather than deleted first.
            auto ins = c.prepare(
                "INSERT INTO spawn_lock (id, holder, acquired_at, expires_at) VALUES (1, ?1, ?2, ?3) "
                "ON CONFLICT(id) DO UPDATE SET holder = excluded.holder, acquired_at = excluded.acquired_at, "
                "expires_at = excluded.expires_at");
            if (!ins) return ins.error();
            ins->bind(1, std::string_view(holder)).bind(2, now).bind(3, now + lease_secs);
            if (auto n = ins->run(); !n) return n.error();
            // The acquisition time is handed out so that release later matches only this row.
            return std::optional<int64_t>(now);
        });
    });
    if (!r) return fail(lock_error(r.error()));
    // Held elsewhere: no lock and no error.
    if (!*r) return std::optional<SpawnLock>{};
    return std::optional<SpawnLock>(SpawnLock(db, std::move(holder), **r));
}

Result<SpawnLock> acquire_blocking(const state::Db& db, std::string_view origin, uint64_t wait_secs) {
    // Capped so a huge wait cannot overflow the clock; a year is forever here.
    auto wait = std::chrono::seconds(std::min<uint64_t>(wait_secs, 365ull * 24 * 3600));
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = try_acquire(db, origin);
        if (!r) return r.error();
        if (*r) return std::move(**r);
        // The message names the wait that was asked for, even when it was capped.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another process has been spawning for more than " + std::to_string(wait_secs) + "s");
        std::this_thread::sleep_for(retry_pause);
    }
}

namespace {

Result<state::Workspace> read_record(const state::Db& db, std::string_view id) {
    auto r = state::registry::get(*db, id);
    if (!r) return r.error();
    // A missing record is an error here, not an empty answer.
    if (!*r) return fail("no workspace with id " + shown(id));
    return std::move(**r);
}

// Putting the old record back is best effort: the tmux failure is the answer.
void put_back(const state::Db& db, const state::Workspace& old) { (void)state::registry::save_one(*db, old); }

std::vector<tmux::PaneSize> sizes_of(std::string_view window) {
    // A failed size query gives an empty list rather than an error.
    auto s = tmux::pane_sizes(window);
    return s ? std::move(*s) : std::vector<tmux::PaneSize>{};
}

}  // namespace

json::Json to_json(const PaneChange& change) {
    json::Json j = json::Json::object();
    j["index"] = change.index;
    j["agentId"] = json::text(change.agent_id);
    j["live"] = change.live;
    json::Json sizes = json::Json::array();
    for (const auto& s : change.sizes) sizes.push_back(json::Json::array({s.width, s.height}));
    j["sizes"] = std::move(sizes);
    return j;
}

Status launch(const state::Db& db, std::string_view id, bool focus, std::string_view origin, uint64_t wait_secs,
              tmux::terminal::Control& term) {
    // This first read fails fast on an unknown id without waiting for the lock; its record is not
    // used.
    if (auto w = read_record(db, id); !w) return w.error();
    auto lock = acquire_blocking(db, origin, wait_secs);
    if (!lock) return lock.error();
    auto w = read_record(db, id);
    if (!w) return w.error();
    return tmux::launch_workspace(w->to_launch_spec(focus), term);
}

Status launch_from_dashboard(const state::Db& db, std::string_view id, bool focus, tmux::terminal::Control& term) {
    return launch(db, id, focus, dashboard_origin, launch_wait_secs, term);
}

Result<PaneChange> add_pane(const state::Db& db, std::string_view id, std::string_view agent_id,
                            std::optional<state::Layout> layout, tmux::FullSpan span, std::string_view origin,
                            uint64_t wait_secs) {
    auto lock = acquire_blocking(db, origin, wait_secs);
    if (!lock) return lock.error();
    auto w = read_record(db, id);
    if (!w) return w.error();
    // Kept so it can be put back if the tmux split fails.
    const state::Workspace old = *w;
    if (layout) w->layout = *layout;
    // `push_pane` gives the new pane's registry index, which is reported in the answer.
    size_t index = w->push_pane(agent_id);
    if (auto s = state::registry::save_one(*db, *w); !s) return s.error();

    PaneChange change{index, std::string(agent_id), false, {}};
    // With no running window, the saved record is the whole change and `live` stays false.
    if (!tmux::window_exists(w->session)) return change;
    auto added = tmux::add_pane(w->session, state::agents::pane_spec(agent_id), w->cwd, w->layout, span, true,
                                tmux::PaneMark{index, std::string(agent_id)});
    if (!added) {
        // The record already saved with the new pane is replaced by the copy from before it.
        put_back(db, old);
        return added.error();
    }
    change.live = true;
    change.sizes = sizes_of(w->session);
    return change;
}

uint32_t registry_to_tmux_index(std::string_view window, size_t index) {
    // Each listed line is a pane index followed by the value of the tmux option named by
    // `tmux::opt::extra`.
    auto listing = tmux::tmux_v({"list-panes", "-t", tmux::window_target(window), "-F",
                                 std::string("#{pane_index} #{") + tmux::opt::extra + "}"});
    // When tmux cannot list the panes, the registry index is used unchanged.
    if (!listing) return static_cast<uint32_t>(index);
    size_t seen = 0;
    uint32_t next = 0;
    for (const auto& raw : split_lines(*listing)) {
        auto line = trim(raw);
        auto sp = line.find(' ');
        auto idx_text = line.substr(0, sp);
        auto parsed = parse_int<uint32_t>(idx_text);
        if (!parsed) continue;
        uint32_t idx = *parsed;
        // Tracks one past the highest index seen, so the count can go on past the end.
        next = std::max(next, idx + 1);
        // Any value other than "0" marks an extra pane; a line with nothing after the index, once
        // trimmed, counts as an ordinary pane.
        bool extra = sp != std::string_view::npos && line.substr(sp + 1) != "0";
        if (extra) continue;
        if (seen == index) return idx;
        ++seen;
    }
    // E.g. with lines "1 0", "2 1" and "3 0", index 1 skips extra pane 2 and gives 3. Index 3
    // finds only two ordinary panes and gives 4 + (3 − 2) = 5, a pane that does not exist.
    return static_cast<uint32_t>(next + (index - seen));
}

Result<PaneChange> drop_pane(const state::Db& db, std::string_view id, size_t index, std::string_view origin,
                             uint64_t wait_secs) {
    auto lock = acquire_blocking(db, origin, wait_secs);
    if (!lock) return lock.error();
    auto w = read_record(db, id);
    if (!w) return w.error();
    bool live = tmux::window_exists(w->session);
    // The tmux index is looked up only when the window runs; `drop_registered` does not use it
    // otherwise.
    uint32_t pane_index = live ? registry_to_tmux_index(w->session, index) : 0;
    return drop_registered(db, std::move(*w), index, live, pane_index);
}

Result<PaneChange> drop_registered(const state::Db& db, state::Workspace record, size_t index, bool live,
                                   uint32_t pane_index) {
    const state::Workspace old = record;
    // `normalize` runs before the bounds check, so the check counts the normalized panes.
    record.normalize();
    size_t n = record.panes.size();
    // E.g. three panes and index 5 give "… has 3 panes (0–2) — no pane 5".
    if (index >= n)
        return fail(record.name + " has " + std::to_string(n) + " panes (0\u2013" + std::to_string(n > 0 ? n - 1 : 0) +
                    ") \u2014 no pane " + std::to_string(index));
    // The last pane is never dropped here; removing the whole workspace is a separate command.
    if (n <= 1) return fail(record.name + " has one pane left \u2014 use `qm rm` to remove the workspace");
    std::string agent = record.panes[index].agent_id;
    // The pane is removed from the record before `regrid` lays out the remaining panes again.
    record.panes.erase(record.panes.begin() + static_cast<std::ptrdiff_t>(index));
    record.regrid();
    if (auto s = state::registry::save_one(*db, record); !s) return s.error();

    PaneChange change{index, agent, false, {}};
    if (!live) return change;
    if (auto s = tmux::drop_pane(record.session, pane_index, tmux::PaneMark{index, agent}, record.layout); !s) {
        put_back(db, old);
        // A stale answer means the window's pane does not match the record's. The record has
        // already been put back, so the message says nothing was dropped.
        if (s.error().kind == Errc::stale)
            return fail(record.name + ": the running window and the saved workspace differ at pane " +
                        std::to_string(index) +
                        ", so nothing was dropped; kill the workspace and launch it again to bring them together");
        return s.error();
    }
    change.live = true;
    change.sizes = sizes_of(record.session);
    return change;
}

Result<bool> set_layout(const state::Db& db, std::string_view id, state::Layout layout, std::string_view origin,
                        uint64_t wait_secs) {
    auto lock = acquire_blocking(db, origin, wait_secs);
    if (!lock) return lock.error();
    auto w = read_record(db, id);
    if (!w) return w.error();
    // An unchanged layout saves nothing and touches no window; the answer is still whether the
    // window runs.
    if (w->layout == layout) return tmux::window_exists(w->session);
    const state::Workspace old = *w;
    w->layout = layout;
    if (auto s = state::registry::save_one(*db, *w); !s) return s.error();
    auto applied = tmux::apply_layout(w->session, layout);
    if (!applied) {
        put_back(db, old);
        // The tmux error is returned as it is, after the old layout has been saved again.
        return applied;
    }
    return *applied;
}

}  // namespace qm::workspace
