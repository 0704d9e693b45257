/*
 * Tests the database pool and schema migrations. The cases cover the data folder derived from
 * HOME, a fresh file migrated to version 12 in WAL mode, an older file getting only its missing
 * versions, and the text of the workspace_index view. They also check that a failed migration
 * leaves no partial work, that four processes can migrate one new file at once, and that with_conn
 * rolls back or poisons the handle. The last cases cover typed column readers, binding empty
 * strings, and refusing to migrate inside a caller's transaction. The helpers open a pool, run
 * every migration, and read single values.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/state/state.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {
// Opens the file and runs every migration, reporting any failure through EXPECT; it still
// dereferences the pool, so opening must succeed.
std::shared_ptr<state::DbPool> open_migrated(const std::string& path) {
    auto db = state::DbPool::open(path);
    EXPECT_TRUE(db) << (db ? "" : db.error());
    auto r = (*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return *db;
}

// Returns column 0 of the first row as an integer; the query must yield a row whose first column
// holds an integer.
int64_t scalar(state::DbPool& db, const std::string& sql) {
    return db.with_conn([&](db::Conn& c) -> int64_t {
        auto st = c.prepare(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error());
        EXPECT_TRUE(*st->step());
        return *st->i64(0);
    });
}

std::string text(state::DbPool& db, const std::string& sql) {
    return db.with_conn([&](db::Conn& c) -> std::string {
        auto st = c.prepare(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error());
        EXPECT_TRUE(*st->step());
        return *st->text(0);
    });
}
}  // namespace

// HOME is joined with the Library/Application Support/quiltmark path. An unset HOME, or one
// holding the byte \xFF, which is not valid UTF-8, falls back to the current folder ".".
TEST(State, AppDataDirFollowsHome) {
    test::ScopedEnv env;
    env.set("HOME", "/home/al");
    EXPECT_EQ(state::app_data_dir(), "/home/al/Library/Application Support/quiltmark");
    env.unset("HOME");
    EXPECT_EQ(state::app_data_dir(), "./Library/Application Support/quiltmark");
    env.set("HOME", "/home/\xFF");
    EXPECT_EQ(state::app_data_dir(), "./Library/Application Support/quiltmark");
}

// A new file gets versions 1 to 12 recorded, WAL journaling, foreign keys on and a 5000 ms busy
// timeout on the connection.
TEST(State, FreshFileGetsEveryMigrationInWalMode) {
    test::TempDir dir;
    auto db = open_migrated(dir / "state.db");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM schema_version"), 12);
    EXPECT_EQ(scalar(*db, "SELECT MAX(version) FROM schema_version"), 12);
    EXPECT_EQ(text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
    for (const char* t : {"runs", "agents", "messages", "pending_messages", "schedules", "capture_log", "cycle_state",
                          "workspace_attributes", "pending_workspace_spawns", "cycle_decisions", "pending_launches",
                          "pending_creates", "workspaces", "spawn_lock"})
        EXPECT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + t + "'"),
                  1)
            << t;
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='view' AND name='workspace_index'"), 1);

    // A second run on the same file applies nothing.
    auto again = open_migrated(dir / "state.db");
    EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM schema_version"), 12);
}

// Migrations 1 to 8 are applied by hand, marked with applied_at 1, to stand for an older database.
// run_migrations must then add only 9 to 12 and leave those eight rows untouched.
TEST(State, OlderDatabaseGetsOnlyTheMissingMigrations) {
    test::TempDir dir;
    {
        auto db = *state::DbPool::open(dir / "state.db");
        db->with_conn([](db::Conn& c) {
            ASSERT_TRUE(c.exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"));
            for (int v = 1; v <= 8; ++v) {
                // Version v sits at index v - 1 in state::migrations.
                ASSERT_TRUE(c.exec(state::migrations[v - 1].sql));
                ASSERT_TRUE(c.exec("INSERT INTO schema_version VALUES (" + std::to_string(v) + ", 1)"));
            }
        });
    }
    auto db = open_migrated(dir / "state.db");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM schema_version WHERE applied_at = 1"), 8);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM schema_version"), 12);
    db->with_conn([](db::Conn& c) {
        ASSERT_TRUE(c.exec("INSERT INTO workspaces (id, name, session, rows, cols, created_at, updated_at) "
                           "VALUES ('w', 'W', 's', 1, 1, 0, 0)"));
    });
    // The layout default of 'tiled' comes from migration 12, as the failure below shows.
    EXPECT_EQ(text(*db, "SELECT layout FROM workspaces"), "tiled");
}

// detail shows "N pane" or "N panes" when panes is a non-empty JSON array. It falls back to "rows
// × cols" when panes is empty or not JSON.
TEST(State, WorkspaceIndexDetail) {
    test::TempDir dir;
    auto db = open_migrated(dir / "state.db");
    db->with_conn([](db::Conn& c) {
        ASSERT_TRUE(c.exec(
            "INSERT INTO workspaces (id, name, session, rows, cols, panes, created_at, updated_at) VALUES "
            "('a','A','sa',1,1,'[{\"agentId\":\"claude\"}]',0,0),"
            "('b','B','sb',1,3,'[{\"agentId\":\"claude\"},{\"agentId\":\"codex\"},{\"agentId\":\"bash\"}]',0,0),"
            "('c','C','sc',2,2,'[]',0,0),"
            "('d','D','sd',2,2,'not json',0,0)"));
    });
    EXPECT_EQ(text(*db, "SELECT detail FROM workspace_index WHERE id='a'"), "1 pane");
    EXPECT_EQ(text(*db, "SELECT detail FROM workspace_index WHERE id='b'"), "3 panes");
    EXPECT_EQ(text(*db, "SELECT detail FROM workspace_index WHERE id='c'"), "2 × 2");
    EXPECT_EQ(text(*db, "SELECT detail FROM workspace_index WHERE id='d'"), "2 × 2");
}

// Migration 12 adds the layout column, so a table that already has one makes it fail. Migrations 1
// to 11 stay applied and recorded.
TEST(State, BrokenMigrationLeavesNothingHalfDoneAndKeepsEarlierVersions) {
    test::TempDir dir;
    auto db = *state::DbPool::open(dir / "state.db");
    // A workspaces table that already has `layout` makes the last migration fail.
    db->with_conn([](db::Conn& c) {
        ASSERT_TRUE(c.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, session TEXT NOT NULL "
                           "UNIQUE, rows INTEGER NOT NULL, cols INTEGER NOT NULL, cwd TEXT, preflight INTEGER NOT "
                           "NULL DEFAULT 1, panes TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, "
                           "updated_at INTEGER NOT NULL, layout TEXT)"));
    });
    auto r = db->with_conn([](db::Conn& c) { return state::run_migrations(c); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "duplicate column name: layout");
    EXPECT_EQ(scalar(*db, "SELECT MAX(version) FROM schema_version"), 11);

    // A view where migration 1 wants a table: its index fails, and none of
    // the tables created before it in the same batch stay behind.
    test::TempDir other;
    auto db2 = *state::DbPool::open(other / "state.db");
    // A view named runs stands where migration 1 creates a table. The whole of migration 1 rolls
    // back, including tables it had already created, and no version is recorded.
    db2->with_conn([](db::Conn& c) { ASSERT_TRUE(c.exec("CREATE VIEW runs AS SELECT 1 AS workspace_id, 2 AS status")); });
    auto r2 = db2->with_conn([](db::Conn& c) { return state::run_migrations(c); });
    ASSERT_FALSE(r2);
    EXPECT_EQ(scalar(*db2, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('agents', 'messages')"), 0);
    EXPECT_EQ(scalar(*db2, "SELECT COUNT(*) FROM schema_version"), 0);
}

// Four forked children open and migrate the same new file at once, and each must exit with status
// 0. The children leave through _exit so they skip the test framework's exit handlers. A final
// count of 12 shows that no version was recorded twice.
TEST(State, TwoProcessesMigratingOneFreshFileBothSucceed) {
    test::TempDir dir;
    std::string path = dir / "state.db";
    // The file does not exist yet: the processes race both the switch to WAL
    // and the migration runs.
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto db = state::DbPool::open(path);
            if (!db) {
                std::fprintf(stderr, "open: %s\n", db.error().c_str());
                ::_exit(2);
            }
            auto r = (*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); });
            if (!r) std::fprintf(stderr, "migrate: %s\n", r.error().c_str());
            ::_exit(r ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        ::waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    auto db = open_migrated(path);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM schema_version"), 12);
}

// with_conn rolls back a transaction the unit leaves open, so the insert is never seen.
TEST(State, UnitLeavingATransactionOpenIsRolledBack) {
    test::TempDir dir;
    auto db = open_migrated(dir / "state.db");
    db->with_conn([](db::Conn& c) {
        ASSERT_TRUE(c.exec("BEGIN; INSERT INTO spawn_lock VALUES (1, 'h', 0, 0)"));
    });
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM spawn_lock"), 0);
}

// The exception leaves with_conn and reaches the caller. Every later with_conn on that pool then
// aborts with "db poisoned".
TEST(StateDeathTest, ThrowingUnitPoisonsTheHandle) {
    test::TempDir dir;
    auto db = open_migrated(dir / "state.db");
    try {
        db->with_conn([](db::Conn&) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_DEATH(db->with_conn([](db::Conn&) { return 1; }), "db poisoned");
}

// The readers do not convert between types. Reading text as i64, NULL as text, or an integer as
// text each fails with the type, index and column name. opt_text maps NULL to an empty optional.
TEST(State, ColumnReadersCheckStoredTypes) {
    test::TempDir dir;
    auto db = open_migrated(dir / "state.db");
    db->with_conn([](db::Conn& c) {
        auto st = c.prepare("SELECT 'x' AS rows, NULL AS name, 5 AS n");
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->i64(0).error(), "Invalid column type Text at index: 0, name: rows");
        EXPECT_EQ(st->text(1).error(), "Invalid column type Null at index: 1, name: name");
        EXPECT_FALSE(*st->opt_text(1));
        EXPECT_EQ(*st->i64(2), 5);
        EXPECT_EQ(st->text(2).error(), "Invalid column type Integer at index: 2, name: n");
    });
}

// An empty string_view and an engaged empty optional both bind as text, not NULL.
TEST(State, EmptyTextBindsAsTextNotNull) {
    test::TempDir dir;
    auto db = open_migrated(dir / "state.db");
    db->with_conn([](db::Conn& c) {
        auto st = c.prepare("SELECT typeof(?1), typeof(?2)");
        ASSERT_TRUE(st);
        st->bind(1, std::string_view{}).bind(2, std::optional<std::string>(""));
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(*st->text(0), "text");
        EXPECT_EQ(*st->text(1), "text");
    });
}

// Inside a transaction the caller already began, run_migrations fails with SQLite's
// nested-transaction error. It leaves that transaction open, so the caller can still insert and
// commit.
TEST(State, MigrationsLeaveATransactionTheyDidNotBeginAlone) {
    test::TempDir dir;
    auto db = *state::DbPool::open(dir / "state.db");
    db->with_conn([](db::Conn& c) {
        ASSERT_TRUE(c.exec("BEGIN; CREATE TABLE mine (x)"));
        auto r = state::run_migrations(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cannot start a transaction within a transaction");
        EXPECT_TRUE(c.in_transaction());
        EXPECT_TRUE(c.exec("INSERT INTO mine VALUES (1); COMMIT"));
    });
}
