/*
 * Stores workspace records in the workspaces table and converts them to and from JSON and launch
 * specs. Reads go through read_row, which tolerates a malformed pane list or layout and pads the
 * panes to the grid. Writes go through upsert, which normalises a copy and keeps the original
 * creation time. save_one and import both run registry::check before writing. import also requires
 * an empty table and replaces its contents inside one immediate transaction.
 */
#include "core/state/registry.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/state/agents.hpp"
#include "core/state/names.hpp"
#include "core/base/text.hpp"

namespace qm::state {

namespace {

constexpr const char* select_columns = "SELECT id, name, session, rows, cols, cwd, preflight, panes, layout FROM workspaces";

// Cells of a rows × cols grid, each side at least 1. Anything beyond
// max_panes is answered as max_panes + 1, so huge or hostile sizes neither
// overflow nor make anyone allocate for them.
size_t grid_cells(int64_t rows, int64_t cols) {
    constexpr auto cap = static_cast<int64_t>(registry::max_panes);
    int64_t r = std::max<int64_t>(rows, 1), c = std::max<int64_t>(cols, 1);
    // Each side is compared with the cap before the product is taken, so r * c cannot overflow.
    // For example, rows 0 and cols 3 count as 1 × 3 = 3 cells, while a side above max_panes
    // returns max_panes + 1 without multiplying.
    if (r > cap || c > cap || r * c > cap) return registry::max_panes + 1;
    return static_cast<size_t>(r * c);
}

// This is how many panes normalize pads to: the grid's cell count, capped at max_panes, so an
// oversized grid pads only to the cap.
size_t pad_target(int64_t rows, int64_t cols) { return std::min(grid_cells(rows, cols), registry::max_panes); }

template <class T>
Status take(T& dst, Result<T> r) {
    if (!r) return r.error();
    dst = std::move(*r);
    return {};
}

Result<std::vector<PaneConfig>> pane_list(const json::Json& v) {
    return json::read_vec<PaneConfig>(v, [](const json::Json& p) { return PaneConfig::from_json(p); });
}

std::string panes_json(const std::vector<PaneConfig>& panes) {
    json::Json arr = json::Json::array();
    for (const auto& p : panes) arr.push_back(to_json(p));
    return json::dump(arr);
}

// A stored pane list that does not read as a list of panes counts as empty;
// normalisation then pads it to the grid.
std::vector<PaneConfig> panes_from_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return {};
    auto panes = pane_list(*v);
    if (!panes) return {};
    return std::move(*panes);
}

Result<Workspace> read_row(const db::Stmt& st) {
    Workspace w;
    auto panes = st.text(7);
    if (!panes) return panes.error();
    // A failed read of the layout column is not checked here; the empty text used in its place
    // parses as tiled.
    auto layout = st.text(8);
    if (auto s = take(w.id, st.text(0)); !s) return s.error();
    if (auto s = take(w.name, st.text(1)); !s) return s.error();
    if (auto s = take(w.session, st.text(2)); !s) return s.error();
    if (auto s = take(w.rows, st.i64(3)); !s) return s.error();
    if (auto s = take(w.cols, st.i64(4)); !s) return s.error();
    if (auto s = take(w.cwd, st.opt_text(5)); !s) return s.error();
    auto preflight = st.i64(6);
    if (!preflight) return preflight.error();
    w.preflight = *preflight != 0;
    w.panes = panes_from_text(*panes);
    w.layout = Layout::parse(layout ? *layout : std::string_view());
    // A row saved with fewer panes than its grid comes back with one pane per cell, the extra ones
    // using the default agent.
    w.normalize();
    return w;
}

// created_at is taken from any existing row with this id, so an update keeps it and a new row gets
// ?10. The conflict branch refreshes updated_at but leaves created_at alone.
constexpr const char* upsert_sql =
    "INSERT INTO workspaces (id, name, session, rows, cols, cwd, preflight, panes, layout, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, COALESCE((SELECT created_at FROM workspaces WHERE id = ?1), ?10), ?10) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, session = excluded.session, rows = excluded.rows, "
    "cols = excluded.cols, cwd = excluded.cwd, preflight = excluded.preflight, panes = excluded.panes, "
    "layout = excluded.layout, updated_at = excluded.updated_at";

Status upsert(db::Stmt& st, const Workspace& record, int64_t now) {
    // A copy is normalised so the caller's record stays unchanged while the stored pane list is
    // already padded to its grid.
    Workspace w = record;
    w.normalize();
    st.bind(1, std::string_view(w.id))
        .bind(2, std::string_view(w.name))
        .bind(3, std::string_view(w.session))
        .bind(4, w.rows)
        .bind(5, w.cols)
        .bind(6, w.cwd)
        .bind(7, int64_t{w.preflight ? 1 : 0})
        .bind(8, std::string_view(panes_json(w.panes)))
        .bind(9, w.layout.name())
        .bind(10, now);
    auto r = st.run();
    if (!r) return r.error();
    // The reset readies the prepared statement for the next record when save_all_in reuses it.
    return st.reset();
}

// Upserts every record and deletes every other row; the caller holds the transaction.
Status save_all_in(db::Conn& conn, const std::vector<Workspace>& list) {
    // One timestamp serves the whole batch, so every row saved together gets the same updated_at.
    int64_t now = db::unix_now();
    auto st = conn.prepare(upsert_sql);
    if (!st) return st.error();
    // The views point into the ids of list, which stays alive for as long as the set is used here.
    std::unordered_set<std::string_view> keep;
    for (const auto& w : list) {
        if (auto s = upsert(*st, w, now); !s) return s;
        keep.insert(w.id);
    }
    auto ids = conn.prepare("SELECT id FROM workspaces");
    if (!ids) return ids.error();
    std::vector<std::string> stale;
    // Stale ids are collected first and deleted only after the scan ends, so the table does not
    // change while the SELECT is still stepping.
    auto listed = ids->each([&](const db::Stmt& row) -> Status {
        auto id = row.text(0);
        if (!id) return id.error();
        if (!keep.contains(*id)) stale.push_back(std::move(*id));
        return {};
    });
    if (!listed) return listed;
    auto del = conn.prepare("DELETE FROM workspaces WHERE id = ?1");
    if (!del) return del.error();
    for (const auto& id : stale) {
        del->bind(1, std::string_view(id));
        if (auto r = del->run(); !r) return r.error();
        if (auto s = del->reset(); !s) return s;
    }
    return {};
}

Status check_all(const std::vector<Workspace>& list) {
    for (const auto& w : list)
        if (auto s = registry::check(w); !s) return s;
    return {};
}

}  // namespace

// Each record's fields once, in order, for the reader and the writer alike.
void fields(json::record_of<PaneConfig> auto& p, auto& f) { f.required("agentId", p.agent_id, json::read_string); }

// One field list drives both reading and writing. When absent, layout, preflight and panes fall
// back to defaults and cwd is left empty.
void fields(json::record_of<Workspace> auto& w, auto& f) {
    f.required("id", w.id, json::read_string).required("name", w.name, json::read_string);
    f.required("session", w.session, json::read_string);
    f.required("rows", w.rows, json::read_i64).required("cols", w.cols, json::read_i64);
    f.defaulted("layout", w.layout, Layout::from_json).optional("cwd", w.cwd, json::read_string);
    f.defaulted("preflight", w.preflight, json::read_bool).defaulted("panes", w.panes, pane_list);
}

Result<PaneConfig> PaneConfig::from_json(const json::Json& v) { return json::read_record<PaneConfig>(v, "PaneConfig"); }

json::Json to_json(const PaneConfig& p) { return json::write_record(p); }

void Workspace::normalize() {
    size_t target = pad_target(rows, cols);
    // Only grows the list: rows 2 and cols 3 with two panes gain four "claude" panes, while a
    // longer list keeps its extra panes.
    if (panes.size() < target) panes.resize(target, PaneConfig{std::string(agents::default_agent)});
}

size_t Workspace::push_pane(std::string_view agent_id) {
    // Normalising first puts the new pane after every grid cell, so the returned index is where it
    // actually lands.
    normalize();
    size_t index = panes.size();
    panes.push_back(PaneConfig{std::string(agent_id)});
    regrid();
    return index;
}

void Workspace::regrid() {
    // rows becomes the largest divisor of n that is not above its square root. Six panes give 2 ×
    // 3, seven give 1 × 7 and nine give 3 × 3; zero panes count as one, giving 1 × 1.
    int64_t n = std::max<int64_t>(static_cast<int64_t>(panes.size()), 1);
    int64_t r = 1;
    for (int64_t d = 1; d * d <= n; ++d)
        if (n % d == 0) r = d;
    rows = r;
    cols = n / r;
}

LaunchSpec Workspace::to_launch_spec(bool focus) const {
    // An empty pane list launches one default-agent pane per grid cell, up to max_panes. Otherwise
    // the list's own length is used, even when it differs from the grid.
    size_t n = panes.empty() ? pad_target(rows, cols) : panes.size();
    LaunchSpec spec;
    spec.session = session;
    spec.name = name;
    spec.panes.reserve(n);
    spec.agent_ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The agent id is kept as the record names it, even an unknown one, while pane_spec gives
        // such an id the first agent's command.
        spec.agent_ids.emplace_back(i < panes.size() ? std::string_view(panes[i].agent_id) : agents::default_agent);
        spec.panes.push_back(agents::pane_spec(spec.agent_ids.back()));
    }
    spec.cwd = cwd;
    spec.focus = focus;
    spec.layout = layout;
    return spec;
}

Result<Workspace> Workspace::from_json(const json::Json& v) { return json::read_record<Workspace>(v, "Workspace"); }

json::Json to_json(const Workspace& w) { return json::write_record(w); }

namespace registry {

Status check(const Workspace& w) {
    // Checks run in order and the first failure is returned: session name, display-name length and
    // NUL bytes, working-folder NUL bytes, then pane count.
    if (auto s = state::check_session_name(w.session); !s) return s;
    // The display name goes into tmux commands whole.
    if (w.name.size() > state::max_name_bytes)
        return fail("display name is too long: at most " + std::to_string(state::max_name_bytes) + " bytes");
    if (has_nul(w.name)) return fail("display name holds a NUL byte: " + shown(w.name));
    if (w.cwd && has_nul(*w.cwd)) return fail("working folder holds a NUL byte: " + shown(*w.cwd));
    // Both the grid and the stored list are checked, because JSON can supply a pane list longer
    // than rows × cols.
    if (grid_cells(w.rows, w.cols) > max_panes || w.panes.size() > max_panes)
        return fail("a workspace holds at most " + std::to_string(max_panes) + " panes");
    return {};
}

Result<std::vector<Workspace>> list_in(db::Conn& conn) {
    // Rows come in creation order, with id breaking ties between equal creation times.
    auto st = conn.prepare(std::string(select_columns) + " ORDER BY created_at, id");
    if (!st) return st.error();
    return st->collect<Workspace>(read_row);
}

Result<std::optional<Workspace>> get(state::DbPool& db, std::string_view id) {
    auto r = db.with_conn([&](db::Conn& conn) -> Result<std::optional<Workspace>> {
        auto st = conn.prepare(std::string(select_columns) + " WHERE id = ?1");
        if (!st) return st.error();
        st->bind(1, id);
        auto row = st->step();
        if (!row) return row.error();
        // When no row matches, the result is an empty optional, not an error.
        if (!*row) return std::optional<Workspace>{};
        auto w = read_row(*st);
        if (!w) return w.error();
        return std::optional<Workspace>(std::move(*w));
    });
    if (!r) return r.context("get_workspace: ");
    return r;
}

Result<std::vector<Workspace>> list(state::DbPool& db) {
    auto r = db.with_conn([](db::Conn& conn) { return list_in(conn); });
    if (!r) return r.context("list_workspaces: ");
    return r;
}

Status save_one(state::DbPool& db, const Workspace& w) {
    auto r = check(w);
    // The write is attempted only when check passes, and either failure gets the same
    // "save_workspace: " prefix.
    if (r)
        r = db.with_conn([&](db::Conn& conn) -> Status {
            auto st = conn.prepare(upsert_sql);
            if (!st) return st.error();
            return upsert(*st, w, db::unix_now());
        });
    if (!r) return r.context("save_workspace: ");
    return {};
}

Result<bool> delete_one(state::DbPool& db, std::string_view id) {
    auto r = db.with_conn([&](db::Conn& conn) -> Result<bool> {
        auto st = conn.prepare("DELETE FROM workspaces WHERE id = ?1");
        if (!st) return st.error();
        st->bind(1, id);
        auto n = st->run();
        if (!n) return n.error();
        // Answers true when a row was removed; an unknown id gives false rather than an error.
        return *n > 0;
    });
    if (!r) return r.context("delete_workspace: ");
    return r;
}

Result<size_t> import(state::DbPool& db, const std::vector<Workspace>& list) {
    // The emptiness check and the save share one write transaction, so a row
    // another process saves in between is never deleted by the import.
    std::string_view op = "save_workspaces";  // the step a failure is reported under
    auto r = db.with_conn([&](db::Conn& conn) {
        return conn.transaction(db::Begin::immediate, [&]() -> Result<size_t> {
            // op names the step in progress. It is cleared before the refusal so that message
            // comes back without a prefix.
            op = "list_workspaces";
            auto existing = list_in(conn);
            if (!existing) return existing.error();
            op = {};
            if (!existing->empty())
                return fail("refusing to import: workspaces already holds " + std::to_string(existing->size()) +
                            " rows");
            op = "save_workspaces";
            if (auto s = check_all(list); !s) return s.error();
            if (auto s = save_all_in(conn, list); !s) return s.error();
            return list.size();
        });
    });
    // A failure while listing or saving gets its step as a prefix, for example "list_workspaces:
    // ", while the refusal is returned as written.
    if (!r && !op.empty()) return r.context(std::string(op) + ": ");
    return r;
}

}  // namespace registry
}  // namespace qm::state
