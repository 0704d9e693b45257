/*
 * Turns pending create and launch requests into JSON and moves them through their status column in
 * the state database. The take functions read every 'pending' row, oldest first, and mark each one
 * 'claimed', all inside one deferred transaction. A failure partway through therefore leaves no
 * row marked. The finish functions then set 'done' or 'error' with a completion time, without
 * checking the current status.
 */
#include "core/state/index.hpp"

namespace qm::state {

json::Json to_json(const PendingCreate& p) {
    json::Json j = json::Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    // A missing cwd is written as JSON null instead of being left out, so the key is always
    // present.
    j["cwd"] = p.cwd ? json::Json(*p.cwd) : json::Json(nullptr);
    j["rows"] = p.rows;
    j["cols"] = p.cols;
    j["agentId"] = p.agent_id;
    j["launch"] = p.launch;
    return j;
}

json::Json to_json(const PendingLaunch& p) {
    json::Json j = json::Json::object();
    j["id"] = p.id;
    j["workspaceId"] = p.workspace_id;
    return j;
}

namespace index {

namespace {

// Columns are read by position and must match the SELECT order in take_pending_creates_inner: id,
// name, cwd, rows, cols, agent_id, launch.
Result<PendingCreate> read_create(const db::Stmt& st) {
    PendingCreate p;
    auto id = st.text(0);
    if (!id) return id.error();
    auto name = st.text(1);
    if (!name) return name.error();
    auto cwd = st.opt_text(2);
    if (!cwd) return cwd.error();
    auto rows = st.i64(3);
    if (!rows) return rows.error();
    auto cols = st.i64(4);
    if (!cols) return cols.error();
    auto agent = st.text(5);
    if (!agent) return agent.error();
    auto launch = st.i64(6);
    if (!launch) return launch.error();
    // The launch column holds an integer, and any nonzero value reads as true.
    return PendingCreate{std::move(*id), std::move(*name), std::move(*cwd), *rows, *cols, std::move(*agent),
                         *launch != 0};
}

Result<PendingLaunch> read_launch(const db::Stmt& st) {
    auto id = st.text(0);
    if (!id) return id.error();
    auto ws = st.text(1);
    if (!ws) return ws.error();
    return PendingLaunch{std::move(*id), std::move(*ws)};
}

// Reads every pending row, then marks each claimed, in one transaction.
template <class T, class Read>
Result<std::vector<T>> claim(state::DbPool& db, std::string_view op, const char* select, const char* update,
                             Read read) {
    auto r = db.with_conn([&](db::Conn& conn) {
        return conn.transaction(db::Begin::deferred, [&]() -> Result<std::vector<T>> {
            auto st = conn.prepare(select);
            if (!st) return st.error();
            auto out = st->template collect<T>(read);
            // When nothing is pending, the update is never prepared and an empty vector is
            // returned without any write.
            if (!out || out->empty()) return out;
            auto up = conn.prepare(update);
            if (!up) return up.error();
            for (const auto& rec : *out) {
                // Each claimed id is bound as ?1, and the reset after each run readies the same
                // statement for the next id.
                up->bind(1, std::string_view(rec.id));
                if (auto n = up->run(); !n) return n.error();
                if (auto s = up->reset(); !s) return s.error();
            }
            return out;
        });
    });
    // Every step's error gets the operation's name as a prefix, for example "take_pending_creates:
    // " followed by the failed step's message.
    if (!r) return r.context(std::string(op) + ": ");
    return r;
}

}  // namespace

Result<std::vector<PendingCreate>> take_pending_creates_inner(state::DbPool& db) {
    return claim<PendingCreate>(
        db, "take_pending_creates",
        "SELECT id, name, cwd, rows, cols, agent_id, launch FROM pending_creates WHERE status = 'pending' "
        "ORDER BY requested_at",
        "UPDATE pending_creates SET status = 'claimed' WHERE id = ?1", read_create);
}

Result<std::vector<PendingLaunch>> take_pending_launches_inner(state::DbPool& db) {
    return claim<PendingLaunch>(
        db, "take_pending_launches",
        "SELECT id, workspace_id FROM pending_launches WHERE status = 'pending' ORDER BY requested_at",
        "UPDATE pending_launches SET status = 'claimed' WHERE id = ?1", read_launch);
}

Status finish_create_inner(state::DbPool& db, std::string_view id, const std::optional<std::string>& workspace_id,
                           const std::optional<std::string>& error) {
    auto r = db.with_conn([&](db::Conn& conn) -> Status {
        auto st = conn.prepare(
            "UPDATE pending_creates SET status = ?1, error = ?2, workspace_id = ?3, completed_at = ?4 WHERE id = ?5");
        if (!st) return st.error();
        // Any error value, even an empty string, selects 'error', while nullopt selects 'done'. An
        // absent workspace_id or error binds as NULL.
        st->bind(1, std::string_view(error ? "error" : "done"))
            .bind(2, error)
            .bind(3, workspace_id)
            .bind(4, db::unix_now())
            .bind(5, id);
        // The run succeeds even when no row has this id, so finishing an unknown request still
        // returns success.
        if (auto n = st->run(); !n) return n.error();
        return {};
    });
    if (!r) return r.context("finish_create: ");
    return {};
}

Status finish_launch_inner(state::DbPool& db, std::string_view id, const std::optional<std::string>& error) {
    auto r = db.with_conn([&](db::Conn& conn) -> Status {
        auto st = conn.prepare("UPDATE pending_launches SET status = ?1, error = ?2, completed_at = ?3 WHERE id = ?4");
        if (!st) return st.error();
        st->bind(1, std::string_view(error ? "error" : "done")).bind(2, error).bind(3, db::unix_now()).bind(4, id);
        if (auto n = st->run(); !n) return n.error();
        return {};
    });
    if (!r) return r.context("finish_launch: ");
    return {};
}

}  // namespace index
}  // namespace qm::state
