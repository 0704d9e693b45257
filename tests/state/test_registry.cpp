/*
 * Tests the workspace registry (save_one, get, list, delete_one, import) against the fixture's
 * database. They also cover the in-memory Workspace helpers, Layout parsing and the agent table.
 * Rows are written either through save_one, which validates first, or through raw SQL, which
 * bypasses validation so the read path's normalising can be checked. Errors are compared as whole
 * strings, each prefixed with the name of the operation that failed (save_workspace,
 * save_workspaces, get_workspace, list_workspaces). The import tests need the table empty and
 * depend on import taking the write lock before it counts rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/state/agents.hpp"
#include "core/state/registry.hpp"
#include "core/state/state.hpp"
#include "tests/support/dbfixture.hpp"

using namespace qm;

namespace {

// Adds two read helpers to DbTest; the tests also call sql, scalar, db and home, which this class
// inherits rather than defines.
class Registry : public test::DbTest {
protected:
    // Runs q and returns column 0 of the first row as text. A failed prepare or an empty result is
    // only reported through EXPECT, and the dereference still follows, so q must yield at least
    // one text row.
    std::string text(const std::string& q) {
        return db->with_conn([&](db::Conn& c) -> std::string {
            auto st = c.prepare(q);
            EXPECT_TRUE(st) << st.error();
            EXPECT_TRUE(*st->step());
            return *st->text(0);
        });
    }

    // Returns the ids in the order list gives them, which the tests below show is created_at, then
    // id on ties.
    std::vector<std::string> ids() {
        auto l = state::registry::list(*db);
        EXPECT_TRUE(l) << l.error();
        std::vector<std::string> out;
        for (const auto& w : *l) out.push_back(w.id);
        return out;
    }

};

// Builds a workspace named "Name " plus the id, with no panes, so whatever stores or launches it
// pads the panes out to rows times cols.
state::Workspace ws(std::string id, std::string session, int64_t rows = 1, int64_t cols = 1) {
    state::Workspace w;
    w.id = std::move(id);
    w.name = "Name " + w.id;
    w.session = std::move(session);
    w.rows = rows;
    w.cols = cols;
    return w;
}

std::vector<std::string> agent_ids(const state::Workspace& w) {
    std::vector<std::string> out;
    for (const auto& p : w.panes) out.push_back(p.agent_id);
    return out;
}

}  // namespace

// An unknown id is not an error: get succeeds with an empty optional, and delete_one reports false
// rather than failing.
TEST_F(Registry, SaveGetAndDeleteRoundTrip) {
    EXPECT_TRUE(state::registry::list(*db)->empty());
    EXPECT_FALSE(*state::registry::get(*db, "nope"));

    // A 1×2 grid with three panes: panes beyond the grid are kept as given, so the read-back copy
    // equals w exactly.
    state::Workspace w = ws("w1", "proj-1", 1, 2);
    w.layout = state::Layout::rows;
    w.cwd = "/src/proj";
    w.preflight = false;
    w.panes = {{"codex"}, {"gemini"}, {"bash"}};
    ASSERT_TRUE(state::registry::save_one(*db, w));

    auto got = state::registry::get(*db, "w1");
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, w);
    // Panes are stored as a JSON array of {"agentId": ...} objects, the layout as its name, and
    // preflight as 0 or 1.
    EXPECT_EQ(text("SELECT panes FROM workspaces"),
              R"([{"agentId":"codex"},{"agentId":"gemini"},{"agentId":"bash"}])");
    EXPECT_EQ(text("SELECT layout FROM workspaces"), "rows");
    EXPECT_EQ(scalar("SELECT preflight FROM workspaces"), 0);

    // The stored record is padded; the caller's copy is not touched.
    state::Workspace small = ws("w2", "other", 2, 2);
    small.panes = {{"codex"}};
    ASSERT_TRUE(state::registry::save_one(*db, small));
    EXPECT_EQ(small.panes.size(), 1u);
    // The 2×2 grid needs four panes, so three "claude" panes are appended after the one given.
    EXPECT_EQ(agent_ids(**state::registry::get(*db, "w2")), (std::vector<std::string>{"codex", "claude", "claude", "claude"}));
    // A cwd that was never set is stored as SQL NULL, not as an empty string.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE id = 'w2' AND cwd IS NULL"), 1);

    EXPECT_TRUE(*state::registry::delete_one(*db, "w1"));
    EXPECT_FALSE(*state::registry::delete_one(*db, "w1"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"w2"}));
}

// Rows a to g get created_at 1 to 7, so list returns them in that order. Each row exercises one
// read-time rule, because raw inserts skip every check that save_one makes.
TEST_F(Registry, RowsWrittenByOthersReadBackNormalised) {
    sql(R"(INSERT INTO workspaces (id, name, session, rows, cols, cwd, preflight, panes, layout, created_at, updated_at) VALUES
        ('a', 'A', 'sa', 2, 3, NULL, 1, '[{"agentId":"codex"},{"agentId":"bash"},{"agentId":"zsh"},{"agentId":"gemini"}]', 'tiled', 1, 1),
        ('b', 'B', 'sb', 0, 0, '/x', 7, '[]', ' Even-Vertical ', 2, 2),
        ('c', 'C', 'sc', 2, 2, NULL, 0, 'x', 5, 3, 3),
        ('d', 'D', 'sd', 1, 2, NULL, 1, '[{"agentId":"codex","extra":1},{"other":"zsh"}]', 'columns', 4, 4),
        ('e', 'E', 'se', 1, 1, NULL, 1, '[{"agentId":"codex","extra":[1,2]}]', 'X', 5, 5),
        ('f', 'F', 'sf', 9223372036854775807, 9223372036854775807, NULL, 1, '[]', 'tiled', 6, 6),
        ('g', 'G', 'sg', -9223372036854775808, -4, NULL, 1, '{"agentId":"codex"}', 'tiled', 7, 7))");
    auto l = state::registry::list(*db);
    ASSERT_TRUE(l) << l.error();
    ASSERT_EQ(l->size(), 7u);
    const auto& a = (*l)[0];
    // Row a: 2×3 is six cells and four panes are stored, so two "claude" panes are appended.
    EXPECT_EQ(agent_ids(a), (std::vector<std::string>{"codex", "bash", "zsh", "gemini", "claude", "claude"}));
    EXPECT_EQ(a.layout, state::Layout::tiled);
    EXPECT_FALSE(a.cwd);
    EXPECT_TRUE(a.preflight);

    const auto& b = (*l)[1];
    // Row b: a 0×0 grid with no panes still yields one pane. The layout is matched after trimming
    // and ignoring case, and preflight 7 reads as true.
    EXPECT_EQ(agent_ids(b), (std::vector<std::string>{"claude"}));
    EXPECT_EQ(b.layout, state::Layout::rows);
    EXPECT_EQ(b.cwd, "/x");
    EXPECT_TRUE(b.preflight);  // any value but 0

    const auto& c = (*l)[2];  // unparsable panes, a layout stored as a number
    // 'x' is not JSON, so the panes read as empty and the 2×2 grid pads to four. Layout, unlike
    // the typed columns, does not fail the read when its storage type is wrong.
    EXPECT_EQ(agent_ids(c), (std::vector<std::string>(4, "claude")));
    EXPECT_EQ(c.layout, state::Layout::tiled);
    EXPECT_FALSE(c.preflight);

    // One unreadable element spoils the whole stored list.
    EXPECT_EQ(agent_ids((*l)[3]), (std::vector<std::string>{"claude", "claude"}));
    // Row d has an element without agentId, so its panes read as empty and the 1×2 grid pads to
    // two.
    EXPECT_EQ((*l)[3].layout, state::Layout::columns);
    // Row e: unknown keys inside an element, even arrays, are ignored, and "X" parses as columns.
    EXPECT_EQ(agent_ids((*l)[4]), (std::vector<std::string>{"codex"}));
    EXPECT_EQ((*l)[4].layout, state::Layout::columns);

    // Absurd grids neither overflow nor pad past the pane limit; sizes are kept as stored.
    EXPECT_EQ((*l)[5].panes.size(), state::registry::max_panes);
    EXPECT_EQ((*l)[5].rows, INT64_MAX);
    // Row g: the panes value is an object, not an array, so it reads as empty. The negative grid
    // pads to only one pane, and rows keeps INT64_MIN.
    EXPECT_EQ(agent_ids((*l)[6]), (std::vector<std::string>{"claude"}));
    EXPECT_EQ((*l)[6].rows, INT64_MIN);
}

// A NULL layout reads as tiled, and the default '[]' panes pad to the 1×2 grid, giving two.
TEST_F(Registry, NullLayoutFromAnOlderTableReadsTiled) {
    // A table made without the NOT NULL on layout (by hand or by an older tool).
    sql("DROP VIEW workspace_index; DROP TABLE workspaces;"
        "CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, session TEXT NOT NULL UNIQUE, rows INTEGER "
        "NOT NULL, cols INTEGER NOT NULL, cwd TEXT, preflight INTEGER NOT NULL DEFAULT 1, panes TEXT NOT NULL DEFAULT "
        "'[]', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, layout TEXT);"
        "INSERT INTO workspaces (id, name, session, rows, cols, layout, created_at, updated_at) VALUES "
        "('a', 'A', 'sa', 1, 2, NULL, 0, 0)");
    auto w = state::registry::get(*db, "a");
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->layout, state::Layout::tiled);
    EXPECT_EQ((*w)->panes.size(), 2u);
}

// A typed column holding the wrong storage class fails the whole read, for list and get alike. The
// index in each message follows the select order: id 0, name 1, session 2, rows 3, cols 4, cwd 5,
// preflight 6, panes 7. Layout has no case here because it is parsed leniently.
TEST_F(Registry, WrongColumnTypesFailTheRead) {
    struct Case {
        const char* values;
        const char* error;
    } cases[] = {
        {"'a', 'A', 'sa', 'two', 1, NULL, 1, '[]', 'tiled'", "Invalid column type Text at index: 3, name: rows"},
        {"'a', 'A', 'sa', 1, 2.5, NULL, 1, '[]', 'tiled'", "Invalid column type Real at index: 4, name: cols"},
        {"'a', 'A', 'sa', 1, 1, X'2F78', 1, '[]', 'tiled'", "Invalid column type Blob at index: 5, name: cwd"},
        {"'a', 'A', 'sa', 1, 1, NULL, 'yes', '[]', 'tiled'", "Invalid column type Text at index: 6, name: preflight"},
        {"'a', 'A', 'sa', 1, 1, NULL, 1, X'5B5D', 'tiled'", "Invalid column type Blob at index: 7, name: panes"},
        {"'a', X'41', 'sa', 1, 1, NULL, 1, '[]', 'tiled'", "Invalid column type Blob at index: 1, name: name"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty table, so only that case's bad row is read.
        sql("DELETE FROM workspaces");
        sql(std::string("INSERT INTO workspaces (id, name, session, rows, cols, cwd, preflight, panes, layout, "
                        "created_at, updated_at) VALUES (") +
            c.values + ", 1, 1)");
        auto l = state::registry::list(*db);
        ASSERT_FALSE(l) << c.values;
        EXPECT_EQ(l.error(), std::string("list_workspaces: ") + c.error);
        auto g = state::registry::get(*db, "a");
        ASSERT_FALSE(g) << c.values;
        EXPECT_EQ(g.error(), std::string("get_workspace: ") + c.error);
    }
    // A good row beside a bad one does not rescue the listing.
    sql("INSERT INTO workspaces (id, name, session, rows, cols, created_at, updated_at) VALUES ('ok', 'OK', 'ok', 1, 1, "
        "0, 0)");
    // list fails on the remaining bad row, while get reads only the row it asks for, so it still
    // finds "ok".
    EXPECT_FALSE(state::registry::list(*db));
    EXPECT_TRUE(*state::registry::get(*db, "ok"));
}

// A resave keeps created_at and refreshes updated_at, so the list order, which follows created_at,
// does not change when a workspace is edited.
TEST_F(Registry, ResaveKeepsCreatedAtAndListOrder) {
    ASSERT_TRUE(state::registry::save_one(*db, ws("b", "sb")));
    ASSERT_TRUE(state::registry::save_one(*db, ws("a", "sa")));
    ASSERT_TRUE(state::registry::save_one(*db, ws("c", "sc")));
    // The timestamps are set by hand so the order does not depend on how fast the saves ran.
    sql("UPDATE workspaces SET created_at = 100, updated_at = 100 WHERE id = 'c';"
        "UPDATE workspaces SET created_at = 200, updated_at = 200 WHERE id IN ('a', 'b')");
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));  // equal times fall back to the id

    state::Workspace c = ws("c", "sc-renamed", 2, 1);
    c.name = "Renamed";
    ASSERT_TRUE(state::registry::save_one(*db, c));
    EXPECT_EQ(scalar("SELECT created_at FROM workspaces WHERE id = 'c'"), 100);
    // updated_at is compared to db::unix_now with a five-unit margin, so a slow run does not fail.
    EXPECT_GE(scalar("SELECT updated_at FROM workspaces WHERE id = 'c'"), db::unix_now() - 5);
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));
    auto got = **state::registry::get(*db, "c");
    EXPECT_EQ(got.name, "Renamed");
    EXPECT_EQ(got.session, "sc-renamed");
    // A 2×1 grid saved with no panes is padded to two.
    EXPECT_EQ(got.panes.size(), 2u);
}

// save_one makes no session check of its own here: the UNIQUE constraint refuses the duplicate,
// its message comes back prefixed, and the first row stays alone.
TEST_F(Registry, SessionUsedByAnotherWorkspaceIsRefusedByTheDatabase) {
    ASSERT_TRUE(state::registry::save_one(*db, ws("a", "shared")));
    auto r = state::registry::save_one(*db, ws("b", "shared"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "save_workspace: UNIQUE constraint failed: workspaces.session");
    EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
}

// Session names must be non-empty, made only of ASCII letters, digits, '_' or '-', and not all
// digits ("1a" passes, "123" does not). __idle__ and __scratch__ are refused even though their
// characters are allowed. The grid may hold at most 64 cells: 8×8 passes and 5×13 = 65 fails.
// INT64_MAX squared is refused rather than wrapping, and INT64_MIN × -1 is accepted.
TEST_F(Registry, SaveChecksSessionNameAndPaneCount) {
    const std::string hint = ": use letters, digits, '_' or '-'";
    struct Case {
        state::Workspace w;
        std::string error;  // empty: accepted
    } cases[] = {
        {ws("1", "proj_1-x"), ""},
        {ws("2", "1a"), ""},
        {ws("3", ""), "invalid session name " + hint},
        {ws("4", "a.b"), "invalid session name a.b" + hint},
        {ws("5", "a:b"), "invalid session name a:b" + hint},
        {ws("6", "a b"), "invalid session name a b" + hint},
        {ws("7", "#{pane_id}"), "invalid session name #{pane_id}" + hint},
        {ws("8", "caf\xC3\xA9"), "invalid session name caf\xC3\xA9" + hint},
        {ws("9", "123"), "invalid session name 123" + hint},
        {ws("10", "__idle__"), "invalid session name __idle__" + hint},
        {ws("11", "__scratch__"), "invalid session name __scratch__" + hint},
        {ws("12", "grid8", 8, 8), ""},
        {ws("13", "grid65", 5, 13), "a workspace holds at most 64 panes"},
        {ws("14", "huge", INT64_MAX, INT64_MAX), "a workspace holds at most 64 panes"},
        {ws("15", "neg", INT64_MIN, -1), ""},
    };
    // All cases share one table, so the accepted ones use distinct sessions.
    for (auto& c : cases) {
        auto r = state::registry::save_one(*db, c.w);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.w.session << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.w.session;
            EXPECT_EQ(r.error(), "save_workspace: " + c.error);
        }
    }
    state::Workspace many = ws("16", "many");
    // 65 explicit panes on a 1×1 grid are refused, so the limit covers the stored panes as well as
    // rows times cols.
    many.panes.assign(65, state::PaneConfig{"bash"});
    EXPECT_EQ(state::registry::save_one(*db, many).error(), "save_workspace: a workspace holds at most 64 panes");
    // The list is in creation order, and the saves above may straddle a clock tick.
    auto saved = ids();
    // The ids are sorted as strings, so "12" and "15" come before "2".
    std::ranges::sort(saved);
    EXPECT_EQ(saved, (std::vector<std::string>{"1", "12", "15", "2"}));
}

// The display and session names may be at most 1024 bytes each: 1024 passes and 1025 fails. A NUL
// in the name or the folder is refused and shown as \0 in the message.
TEST_F(Registry, SaveRefusesWhatTmuxWouldCutOrRefuse) {
    // A name past one tmux command's size once failed the launch with
    // "duplicate session"; a NUL cut names and folders short.
    auto named = [](std::string id, std::string name) {
        state::Workspace w = ws(id, "s" + id);
        w.name = std::move(name);
        return w;
    };
    state::Workspace nul_cwd = ws("n3", "sn3");
    // The explicit length keeps the embedded NUL; a constructor from a C string alone would stop
    // at it.
    nul_cwd.cwd = std::string("/tmp/a\0b", 8);
    const std::string limit = "at most 1024 bytes";
    struct Case {
        state::Workspace w;
        std::string error;  // empty: accepted
    } cases[] = {
        {named("l1", std::string(1024, 'x')), ""},
        {named("l2", std::string(1025, 'x')), "display name is too long: " + limit},
        {named("l3", std::string(20000, 'x')), "display name is too long: " + limit},
        {ws("l4", std::string(1025, 's')), "session name is too long: " + limit},
        {named("n1", std::string("a\0b", 3)), "display name holds a NUL byte: a\\0b"},
        {nul_cwd, "working folder holds a NUL byte: /tmp/a\\0b"},
        // The value is shown with its control characters escaped.
        {ws("e1", "a\nb\x1b[2J"), "invalid session name a\\nb\\u{1b}[2J: use letters, digits, '_' or '-'"},
    };
    for (auto& c : cases) {
        auto r = state::registry::save_one(*db, c.w);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.w.id << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.w.id;
            EXPECT_EQ(r.error(), "save_workspace: " + c.error);
        }
    }
    // Only the 1024-byte case was accepted.
    EXPECT_EQ(ids(), (std::vector<std::string>{"l1"}));
}

// import writes only into an empty table. It returns how many records it stored; an empty list
// gives 0.
TEST_F(Registry, ImportFillsAnEmptyTableOnly) {
    EXPECT_EQ(*state::registry::import(*db, {}), 0u);
    EXPECT_TRUE(ids().empty());

    state::Workspace a = ws("a", "sa", 1, 2), b = ws("b", "sb");
    b.panes = {{"zsh"}};
    auto n = state::registry::import(*db, {a, b});
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    auto l = *state::registry::list(*db);
    ASSERT_EQ(l.size(), 2u);
    // a is 1×2 with no panes; normalize pads it the same way the stored copy was padded. b already
    // has one pane for its 1×1 grid.
    a.normalize();
    EXPECT_EQ(l[0], a);
    EXPECT_EQ(l[1], b);

    ASSERT_TRUE(state::registry::save_one(*db, ws("c", "sc")));
    auto refused = state::registry::import(*db, {ws("d", "sd")});
    ASSERT_FALSE(refused);
    // With any rows present, import refuses and reports the count instead of storing anything.
    EXPECT_EQ(refused.error(), "refusing to import: workspaces already holds 3 rows");
    // The refusal comes first, whatever the offered records hold.
    EXPECT_EQ(state::registry::import(*db, {ws("d", "no.dots")}).error(),
              "refusing to import: workspaces already holds 3 rows");
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// import stores its records in one transaction. A bad session on the second record, or two records
// sharing a session, leaves nothing behind and leaves the connection outside any transaction.
TEST_F(Registry, ImportFailuresLeaveTheTableEmpty) {
    auto bad = state::registry::import(*db, {ws("a", "sa"), ws("b", "no.dots")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "save_workspaces: invalid session name no.dots: use letters, digits, '_' or '-'");
    auto clash = state::registry::import(*db, {ws("a", "same"), ws("b", "same")});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "save_workspaces: UNIQUE constraint failed: workspaces.session");
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(db->with_conn([](db::Conn& c) { return c.in_transaction(); }));

    // An unreadable row counts as a failed listing, not as an empty table.
    sql("INSERT INTO workspaces (id, name, session, rows, cols, created_at, updated_at) VALUES ('x', 'X', 'sx', 'r', 1, "
        "0, 0)");
    // The row count comes from list, so an unreadable row returns list's error rather than being
    // counted.
    EXPECT_EQ(state::registry::import(*db, {ws("a", "sa")}).error(),
              "list_workspaces: Invalid column type Text at index: 3, name: rows");
}

TEST_F(Registry, ImportDoesNotRaceAnotherWriter) {
    // Another process holds the write lock with an uncommitted row: the
    // import takes the write lock before it looks at the table, so it fails
    // (no busy wait here) instead of reading a table that is about to change.
    auto other = state::DbPool::open(home / "state.db");
    ASSERT_TRUE(other);
    (*other)->with_conn([](db::Conn& c) {
        // Both connections get busy_timeout 0, so lock contention fails at once instead of
        // waiting.
        ASSERT_TRUE(c.exec("PRAGMA busy_timeout = 0"));
    });
    db->with_conn([](db::Conn& c) { ASSERT_TRUE(c.exec("PRAGMA busy_timeout = 0")); });
    // The other connection holds BEGIN IMMEDIATE with an uncommitted row while import runs, then
    // commits, so "theirs" is visible afterwards.
    auto held = (*other)->with_conn([&](db::Conn& c) -> Result<size_t> {
        if (auto s = c.exec("BEGIN IMMEDIATE; INSERT INTO workspaces (id, name, session, rows, cols, created_at, "
                            "updated_at) VALUES ('theirs', 'T', 'st', 1, 1, 0, 0)");
            !s)
            return s.error();
        auto r = state::registry::import(*db, {ws("mine", "sm")});
        if (auto s = c.exec("COMMIT"); !s) return s.error();
        return r;
    });
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "save_workspaces: database is locked");
    EXPECT_EQ(ids(), (std::vector<std::string>{"theirs"}));
    // Once "theirs" is committed, import sees one row and refuses.
    EXPECT_EQ(state::registry::import(*db, {ws("mine", "sm")}).error(), "refusing to import: workspaces already holds 1 rows");
}

// push_pane first pads the panes to the grid, appends the new pane and returns its index, then
// recomputes the grid from the new count. Example: 2×2 with two stored panes is padded to four,
// "gemini" lands at index 4, and five panes give 1×5. A 0×0 grid is first padded to one pane.
TEST(Workspace, PushPaneRederivesTheGrid) {
    struct Case {
        int64_t rows, cols;
        size_t stored;
        size_t index;
        int64_t new_rows, new_cols;
    } cases[] = {
        {2, 2, 4, 4, 1, 5},
        {1, 1, 1, 1, 1, 2},
        {2, 2, 2, 4, 1, 5},  // padded to four first
        {0, 0, 0, 1, 1, 2},
        {1, 1, 5, 5, 2, 3},  // extra panes beyond the grid are kept
        {2, 4, 8, 8, 3, 3},
        {1, 11, 11, 11, 3, 4},
    };
    for (const auto& c : cases) {
        state::Workspace w = ws("w", "s", c.rows, c.cols);
        w.panes.assign(c.stored, state::PaneConfig{"codex"});
        EXPECT_EQ(w.push_pane("gemini"), c.index);
        EXPECT_EQ(w.panes.size(), c.index + 1);
        EXPECT_EQ(w.panes.back().agent_id, "gemini");
        EXPECT_EQ(w.rows, c.new_rows) << c.rows << "x" << c.cols << " with " << c.stored;
        EXPECT_EQ(w.cols, c.new_cols) << c.rows << "x" << c.cols << " with " << c.stored;
    }
    const std::pair<int64_t, int64_t> grids[] = {{1, 1}, {1, 2}, {1, 3}, {2, 2}, {1, 5}, {2, 3},
                                                 {1, 7}, {2, 4}, {3, 3}, {2, 5}, {1, 11}, {3, 4}};
    // For each count from 1 to 12, regrid picks the factor pair rows × cols that equals n, is
    // closest to square and has rows ≤ cols. A prime count such as 7 or 11 therefore becomes one
    // row.
    for (size_t n = 1; n <= 12; ++n) {
        state::Workspace w;
        w.panes.assign(n, state::PaneConfig{"bash"});
        w.regrid();
        EXPECT_EQ(std::make_pair(w.rows, w.cols), grids[n - 1]) << n;
    }
}

// Each pane maps to a command through the agent table. Ids are case-sensitive, so "Codex" falls
// back to plain claude, while "claude-yolo" runs claude with the skip-permissions flag. A
// workspace with no panes launches one claude pane per grid cell: 2×3 gives six. An absurd grid is
// capped at max_panes.
TEST(Workspace, LaunchSpecFollowsPanesOrTheGrid) {
    state::Workspace w = ws("w", "win", 1, 3);
    w.name = "Display";
    w.cwd = "/p";
    w.layout = state::Layout::columns;
    w.panes = {{"codex"}, {"Codex"}, {"claude-yolo"}, {"zsh"}};
    auto spec = w.to_launch_spec(true);
    EXPECT_EQ(spec.session, "win");
    EXPECT_EQ(spec.name, "Display");
    EXPECT_EQ(spec.cwd, "/p");
    EXPECT_TRUE(spec.focus);
    EXPECT_EQ(spec.layout, state::Layout::columns);
    EXPECT_EQ(spec.panes, (std::vector<state::PaneSpec>{{"codex", {"--dangerously-bypass-approvals-and-sandbox"}},
                                                 {"claude", {}},
                                                 {"claude", {"--dangerously-skip-permissions"}},
                                                 {"zsh", {"-l"}}}));

    state::Workspace empty = ws("e", "e", 2, 3);
    auto espec = empty.to_launch_spec(false);
    EXPECT_FALSE(espec.focus);
    EXPECT_FALSE(espec.cwd);
    EXPECT_EQ(espec.panes, std::vector<state::PaneSpec>(6, state::PaneSpec{"claude", {}}));
    EXPECT_EQ(ws("h", "h", INT64_MAX, 2).to_launch_spec(false).panes.size(), state::registry::max_panes);
}

// parse trims whitespace and ignores case, and accepts the tmux names plus short aliases (v or y
// for rows, h or x for columns, t for tiled). Anything else, including an empty string or extra
// words such as "rows x", gives tiled.
TEST(Layout, LenientParse) {
    struct Case {
        const char* text;
        state::Layout want;
    } cases[] = {
        {"  EVEN-VERTICAL \t", state::Layout::rows}, {"rows", state::Layout::rows},       {"Row", state::Layout::rows},
        {"v", state::Layout::rows},                  {"y", state::Layout::rows},          {"X", state::Layout::columns},
        {"h", state::Layout::columns},               {"column", state::Layout::columns},  {"Columns", state::Layout::columns},
        {"even-horizontal", state::Layout::columns}, {"tiled", state::Layout::tiled},     {"t", state::Layout::tiled},
        {"", state::Layout::tiled},                  {"diagonal", state::Layout::tiled},  {"rows x", state::Layout::tiled},
    };
    for (const auto& c : cases) EXPECT_EQ(state::Layout::parse(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(state::Layout(state::Layout::tiled).tmux_name(), "tiled");
    EXPECT_EQ(state::Layout(state::Layout::columns).tmux_name(), "even-horizontal");
    EXPECT_EQ(state::Layout(state::Layout::rows).tmux_name(), "even-vertical");
    EXPECT_EQ(state::Layout(state::Layout::columns).name(), "columns");
}

// The table keeps this fixed order. find_agent and pane_spec fall back to the claude entry for any
// id they do not know, and the match is case-sensitive.
TEST(Agents, TableAndLookup) {
    std::vector<std::string> order;
    for (const auto& a : state::agents::table()) order.emplace_back(a.id);
    EXPECT_EQ(order, (std::vector<std::string>{"claude", "claude-yolo", "codex", "gemini", "bash", "zsh"}));
    EXPECT_EQ(state::agents::find_agent("claude-yolo").label, "Claude (skip perms)");
    EXPECT_EQ(state::agents::find_agent("codex").label, "Codex (yolo)");
    EXPECT_EQ(state::agents::find_agent("nobody").id, "claude");
    EXPECT_EQ(state::agents::pane_spec("Codex"), (state::PaneSpec{"claude", {}}));
    EXPECT_EQ(state::agents::pane_spec("bash"), (state::PaneSpec{"bash", {"-l"}}));
    EXPECT_EQ(state::agents::pane_spec("gemini"), (state::PaneSpec{"gemini", {}}));
}
