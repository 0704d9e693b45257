/*
 * Finds the application data folder, holds the ordered schema migrations, and opens and migrates
 * the state database. DbPool::open only prepares a connection (WAL, foreign keys, busy time-out);
 * run_migrations must then be called on a connection to bring the schema up to date. The runner
 * makes sure schema_version exists, reads the newest recorded version through read_version, and
 * hands each newer migration to apply, which runs it in its own transaction. When a migration
 * fails, the runner reads the version again, so two processes migrating the same file at once can
 * both succeed.
 */
#include "core/state/state.hpp"

#include <chrono>
#include <thread>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::state {

std::string app_data_dir() {
    const char* home = std::getenv("HOME");
    // A null HOME short-circuits before is_valid_utf8 is reached; the fallback "." makes the
    // result relative to the current working directory.
    std::string base = home && is_valid_utf8(home) ? std::string(home) : std::string(".");
    // The three nested joins build base/Library/Application Support/quiltmark, one path component
    // at a time.
    return files::join(files::join(files::join(base, "Library"), "Application Support"), "quiltmark");
}

// The runner walks this array in order and skips every entry whose version is at or below the
// recorded one, so versions must rise strictly. A new migration goes at the end with the next
// number, and the count here and in the extern declaration must grow with it. Migration 9 drops
// the workspace_index table and replaces it with a view over workspaces, and migration 11
// redefines that view.
const Migration migrations[12] = {
    {1, "001_initial_orchestrator_schema", R"SQL(
CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    supersedes_run_id TEXT REFERENCES runs(id)
);
CREATE INDEX IF NOT EXISTS runs_workspace ON runs (workspace_id, status);
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES runs(id),
    workspace_id TEXT NOT NULL,
    role TEXT NOT NULL,
    model TEXT NOT NULL,
    tmux_target TEXT NOT NULL,
    parent_id TEXT REFERENCES agents(id),
    status TEXT NOT NULL,
    current_task TEXT,
    prompt_template_path TEXT,
    prompt_template_hash TEXT,
    rendered_prompt_hash TEXT,
    custom_system_prompt INTEGER NOT NULL DEFAULT 0,
    provisioned_at INTEGER,
    ready_at INTEGER,
    briefed_at INTEGER,
    last_activity_at INTEGER,
    blocked_until INTEGER,
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS agents_run_role ON agents (run_id, role);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES runs(id),
    workspace_id TEXT NOT NULL,
    from_agent_id TEXT REFERENCES agents(id),
    to_agent_id TEXT REFERENCES agents(id),
    body TEXT NOT NULL,
    sent_at INTEGER NOT NULL,
    delivery_status TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_run ON messages (run_id, sent_at);
)SQL"},
    {2, "002_pending_messages_scheduler_capture_log", R"SQL(
CREATE TABLE IF NOT EXISTS pending_messages (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES messages(id),
    target_agent_id TEXT NOT NULL REFERENCES agents(id),
    queued_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS schedules (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES runs(id),
    workspace_id TEXT NOT NULL,
    target_agent_id TEXT NOT NULL REFERENCES agents(id),
    fires_at INTEGER NOT NULL,
    recurrence_seconds INTEGER,
    payload TEXT NOT NULL,
    note TEXT,
    fired_at INTEGER,
    misfire_reason TEXT,
    created_by_agent_id TEXT REFERENCES agents(id)
);
CREATE INDEX IF NOT EXISTS schedules_due ON schedules (fires_at) WHERE fired_at IS NULL;
CREATE TABLE IF NOT EXISTS capture_log (
    caller_agent_id TEXT NOT NULL,
    target_agent_id TEXT NOT NULL,
    captured_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS capture_log_window ON capture_log (caller_agent_id, target_agent_id, captured_at);
)SQL"},
    {3, "003_message_kind_classification", R"SQL(
ALTER TABLE messages ADD COLUMN kind TEXT NOT NULL DEFAULT 'message';
)SQL"},
    {4, "004_cycle_state_plane", R"SQL(
CREATE TABLE IF NOT EXISTS cycle_state (
    id TEXT PRIMARY KEY,
    cycle_number INTEGER NOT NULL UNIQUE,
    name TEXT,
    meta_orch_workspace_id TEXT,
    current_stage TEXT NOT NULL,
    cycle_started_at INTEGER,
    stage_started_at INTEGER,
    cycle_ended_at INTEGER,
    notes TEXT
);
CREATE INDEX IF NOT EXISTS cycle_state_active ON cycle_state (current_stage) WHERE cycle_ended_at IS NULL;
ALTER TABLE runs ADD COLUMN cycle_id TEXT REFERENCES cycle_state(id);
)SQL"},
    {5, "005_workspace_primitives", R"SQL(
CREATE TABLE IF NOT EXISTS workspace_attributes (
    workspace_id TEXT PRIMARY KEY,
    cross_workspace INTEGER NOT NULL DEFAULT 0,
    template_name TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_workspace_spawns (
    id TEXT PRIMARY KEY,
    template_name TEXT NOT NULL,
    params_json TEXT NOT NULL DEFAULT '{}',
    cycle_id TEXT REFERENCES cycle_state(id),
    status TEXT NOT NULL DEFAULT 'pending',
    workspace_id TEXT,
    run_id TEXT,
    error TEXT,
    requested_at INTEGER NOT NULL,
    completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS pending_workspace_spawns_pending ON pending_workspace_spawns (requested_at) WHERE status = 'pending';
)SQL"},
    {6, "006_cycle_decisions", R"SQL(
CREATE TABLE IF NOT EXISTS cycle_decisions (
    id TEXT PRIMARY KEY,
    cycle_id TEXT NOT NULL REFERENCES cycle_state(id),
    from_stage TEXT NOT NULL,
    decision_kind TEXT NOT NULL,
    override_target TEXT,
    decided_at INTEGER NOT NULL,
    decided_by TEXT,
    notes TEXT
);
CREATE INDEX IF NOT EXISTS cycle_decisions_cycle_recent ON cycle_decisions (cycle_id, decided_at DESC);
)SQL"},
    {7, "007_workspace_index_and_launches", R"SQL(
CREATE TABLE IF NOT EXISTS workspace_index (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    session TEXT NOT NULL,
    kind TEXT NOT NULL,
    cwd TEXT,
    detail TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_launches (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    requested_at INTEGER NOT NULL,
    completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS pending_launches_pending ON pending_launches (requested_at) WHERE status = 'pending';
)SQL"},
    {8, "008_pending_creates", R"SQL(
CREATE TABLE IF NOT EXISTS pending_creates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    cwd TEXT,
    rows INTEGER NOT NULL,
    cols INTEGER NOT NULL,
    agent_id TEXT NOT NULL,
    launch INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    workspace_id TEXT,
    requested_at INTEGER NOT NULL,
    completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS pending_creates_pending ON pending_creates (requested_at) WHERE status = 'pending';
)SQL"},
    {9, "009_workspaces_are_the_registry", R"SQL(
CREATE TABLE IF NOT EXISTS workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    session TEXT NOT NULL UNIQUE,
    rows INTEGER NOT NULL,
    cols INTEGER NOT NULL,
    cwd TEXT,
    preflight INTEGER NOT NULL DEFAULT 1,
    panes TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
DROP TABLE IF EXISTS workspace_index;
CREATE VIEW IF NOT EXISTS workspace_index AS
    SELECT id, name, session, 'grid' AS kind, cwd,
           rows || ' × ' || cols AS detail, updated_at
    FROM workspaces;
)SQL"},
    {10, "010_spawn_lock", R"SQL(
CREATE TABLE IF NOT EXISTS spawn_lock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    holder TEXT NOT NULL,
    acquired_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
)SQL"},
    {11, "011_detail_counts_panes", R"SQL(
DROP VIEW IF EXISTS workspace_index;
-- An unparseable panes blob falls back to the rectangle rather than print
-- "0 panes" for a workspace that will launch rows x cols panes.
CREATE VIEW workspace_index AS
    SELECT id, name, session, 'grid' AS kind, cwd,
           CASE
               WHEN json_valid(panes) AND json_array_length(panes) = 1 THEN '1 pane'
               WHEN json_valid(panes) AND json_array_length(panes) > 1 THEN json_array_length(panes) || ' panes'
               ELSE rows || ' × ' || cols
           END AS detail,
           updated_at
    FROM workspaces;
)SQL"},
    {12, "012_workspace_layout", R"SQL(
ALTER TABLE workspaces ADD COLUMN layout TEXT NOT NULL DEFAULT 'tiled';
)SQL"},
};

namespace {
// MAX over an empty schema_version gives NULL, and COALESCE turns that into 0, so a freshly
// created table reads as version 0.
Result<int64_t> read_version(db::Conn& conn) {
    auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    // An aggregate query yields one row, so this branch is only a fallback; it also answers 0.
    if (!*row) return int64_t{0};
    return st->i64(0);
}

// A migration never stays half applied. A transaction that was open before
// (so that BEGIN failed) is not ours to end.
Status apply(db::Conn& conn, const Migration& m) {
    // The migration's SQL and its version row commit together or not at all. The version column is
    // the primary key, so if another process has already recorded this version, the insert fails
    // and the whole migration rolls back with it.
    return conn.transaction(db::Begin::deferred, [&]() -> Status {
        if (auto r = conn.exec(m.sql); !r) return r;
        // applied_at stores Unix seconds taken from SQLite's clock, not the process's.
        auto ins = conn.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, strftime('%s','now'))");
        if (!ins) return ins.error();
        ins->bind(1, int64_t{m.version});
        if (auto r = ins->run(); !r) return r.error();
        return {};
    });
}
}  // namespace

// Exposes the same reading the runner uses: 0 when no migration has been recorded.
Result<int64_t> schema_version(db::Conn& conn) { return read_version(conn); }

// Each migration runs in its own transaction. When one fails, the version is
// read again: a higher value means another process applied it meanwhile,
// which is not an error (two apps starting at once must both come up).
Status run_migrations(db::Conn& conn) {
    // The table is created outside every migration so that read_version works on a brand-new file
    // before any migration has run.
    if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_version (\n"
                           "    version INTEGER PRIMARY KEY,\n"
                           "    applied_at INTEGER NOT NULL\n"
                           ")");
        !r)
        return r;
    std::optional<int64_t> current;
    // If this read fails, current stays empty, no migration is skipped, and every one is
    // attempted, each then relying on apply and the re-read below.
    if (auto v = read_version(conn)) current = *v;
    for (const auto& m : migrations) {
        // Example: with version 9 recorded, versions 1 to 9 are skipped and 10, 11 and 12 are
        // applied in turn. current is not updated after each success; the rising order makes that
        // unnecessary.
        if (current && *current >= m.version) continue;
        auto r = apply(conn, m);
        if (r) continue;
        // If the re-read itself fails, the migration's own error is returned rather than the read
        // error.
        auto again = read_version(conn);
        if (!again) return r;
        // A recorded version at or above this one means another process applied it in the
        // meantime, so the failure is dropped and the loop goes on.
        if (*again >= m.version) continue;
        return r;
    }
    return {};
}

// The file is created when missing; the schema is left as it is, so callers must run
// run_migrations afterwards.
Result<std::shared_ptr<DbPool>> DbPool::open(const std::string& path) {
    auto c = db::Conn::open(path);
    if (!c) return c.error();
    // Several processes switching a fresh file to WAL at once get SQLite's
    // immediate "database is locked" (its deadlock guard skips the busy
    // wait), so that switch waits out the busy time-out itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"}) {
        for (;;) {
            auto st = c->prepare(pragma);
            // A failed prepare is wrapped as a failed Result, so both kinds of failure go through
            // the same busy check below.
            auto r = st ? st->run() : Result<int>(st.error());
            if (r) break;
            // Masking the extended code with 0xff yields the primary result code, so busy variants
            // such as SQLITE_BUSY_RECOVERY also count as busy.
            bool busy = (sqlite3_extended_errcode(c->handle()) & 0xff) == SQLITE_BUSY;
            // Any other error returns at once; a busy one is retried every 5 ms until the shared
            // deadline has passed, and then its error is returned.
            if (!busy || std::chrono::steady_clock::now() >= deadline) return r.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The connection is moved into the pool, which from then on is its only owner; the shared_ptr
    // is what the Db alias names.
    return std::make_shared<DbPool>(std::move(*c));
}

}  // namespace qm::state
