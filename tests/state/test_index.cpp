/*
 * Checks the queues of pending workspace creates and launches kept in the database. The take_*
 * calls claim every row still pending, oldest `requested_at` first, mark it claimed and return
 * typed records, so a second take finds nothing. A row whose column has the wrong type fails the
 * whole take, leaves every row pending and leaves no transaction open. The finish_* calls store
 * the outcome, any error and a completion time. Database failures come back prefixed with the
 * operation name.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/state/index.hpp"
#include "core/base/json.hpp"
#include "core/state/state.hpp"
#include "tests/support/dbfixture.hpp"

using namespace qm;

namespace {

class Index : public test::DbTest {
protected:
    // One row per line: each column's text followed by "|", NULL as "-".
    std::vector<std::string> rows(const std::string& q) {
        // The column count is the commas before " FROM " plus one, so "SELECT id, status FROM"
        // gives 2; a query whose columns hold commas would be miscounted.
        int ncols = static_cast<int>(std::count(q.begin(), q.begin() + q.find(" FROM "), ',')) + 1;
        return db->with_conn([&](db::Conn& c) {
            std::vector<std::string> out;
            auto st = c.prepare(q);
            EXPECT_TRUE(st) << st.error();
            while (*st->step()) {
                std::string line;
                for (int i = 0; i < ncols; ++i) {
                    auto v = st->opt_text(i);
                    EXPECT_TRUE(v) << v.error();
                    // NULL prints "-" while empty text prints nothing, so "c|error||-|" tells an
                    // empty error from a missing workspace id.
                    line += (v && *v ? **v : "-");
                    line += "|";
                }
                out.push_back(line);
            }
            return out;
        });
    }

};

std::vector<std::string> ids_of(const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
}

}  // namespace

// An empty table gives an empty list, not an error.
TEST_F(Index, TakeCreatesClaimsOldestFirstOnce) {
    auto none = state::index::take_pending_creates_inner(*db);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    // Rows go in out of order; requested_at 10, 20, 30 sets the order they come back in. 'old' is
    // already done and is skipped. Launch values 7 and 1 read as true and 0 as false.
    sql("INSERT INTO pending_creates (id, name, cwd, rows, cols, agent_id, launch, requested_at) VALUES "
        "('c30', 'Thirty', NULL, 1, 2, 'codex', 0, 30),"
        "('c10', 'Ten', '/src/ten', 2, 2, 'claude', 7, 10),"
        "('c20', 'Twenty', NULL, 3, 1, 'zsh', 1, 20);"
        "INSERT INTO pending_creates (id, name, rows, cols, agent_id, status, requested_at) VALUES "
        "('old', 'Old', 1, 1, 'bash', 'done', 5)");
    auto got = state::index::take_pending_creates_inner(*db);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<state::PendingCreate>{
                        {"c10", "Ten", "/src/ten", 2, 2, "claude", true},
                        {"c20", "Twenty", std::nullopt, 3, 1, "zsh", true},
                        {"c30", "Thirty", std::nullopt, 1, 2, "codex", false},
                    }));
    // Each taken row is now claimed and 'old' is unchanged; the next take returns nothing, so a
    // row is handed out only once.
    EXPECT_EQ(rows("SELECT id, status FROM pending_creates ORDER BY id"),
              (std::vector<std::string>{"c10|claimed|", "c20|claimed|", "c30|claimed|", "old|done|"}));
    EXPECT_TRUE(state::index::take_pending_creates_inner(*db)->empty());

    // The JSON uses camel-case keys and writes a missing cwd as null.
    EXPECT_EQ(json::dump(to_json((*got)[0])),
              R"({"id":"c10","name":"Ten","cwd":"/src/ten","rows":2,"cols":2,"agentId":"claude","launch":true})");
    EXPECT_EQ(json::dump(to_json((*got)[2])),
              R"({"id":"c30","name":"Thirty","cwd":null,"rows":1,"cols":2,"agentId":"codex","launch":false})");
}

// 'lx' is already claimed, so it is neither returned nor changed.
TEST_F(Index, TakeLaunchesClaimsOldestFirstOnce) {
    sql("INSERT INTO pending_launches (id, workspace_id, requested_at) VALUES ('l3', 'w3', 30), ('l1', 'w1', 10), "
        "('l2', 'w2', 20);"
        "INSERT INTO pending_launches (id, workspace_id, status, requested_at) VALUES ('lx', 'wx', 'claimed', 1)");
    auto got = state::index::take_pending_launches_inner(*db);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<state::PendingLaunch>{{"l1", "w1"}, {"l2", "w2"}, {"l3", "w3"}}));
    EXPECT_EQ(json::dump(to_json((*got)[0])), R"({"id":"l1","workspaceId":"w1"})");
    EXPECT_EQ(rows("SELECT id, status FROM pending_launches ORDER BY id"),
              (std::vector<std::string>{"l1|claimed|", "l2|claimed|", "l3|claimed|", "lx|claimed|"}));
    EXPECT_TRUE(state::index::take_pending_launches_inner(*db)->empty());
}

// Each case pairs a good row with one whose rows, launch, cols or cwd has the wrong type. The
// error names the column's index and name, and the good row stays pending even though it sorts
// first.
TEST_F(Index, MalformedRowFailsTheTakeAndClaimsNothing) {
    struct Case {
        const char* insert;
        const char* error;
    } cases[] = {
        {"('bad', 'B', NULL, 'two', 1, 'claude', 1, 2)",
         "take_pending_creates: Invalid column type Text at index: 3, name: rows"},
        {"('bad', 'B', NULL, 1, 1, 'claude', 'yes', 2)",
         "take_pending_creates: Invalid column type Text at index: 6, name: launch"},
        {"('bad', 'B', X'2F', 1, 1, 'claude', 1, 2)",
         "take_pending_creates: Invalid column type Blob at index: 2, name: cwd"},
        {"('bad', 'B', NULL, 1, 1.5, 'claude', 1, 2)",
         "take_pending_creates: Invalid column type Real at index: 4, name: cols"},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM pending_creates");
        sql(std::string("INSERT INTO pending_creates (id, name, cwd, rows, cols, agent_id, launch, requested_at) "
                        "VALUES ('good', 'G', NULL, 1, 1, 'claude', 1, 1), ") +
            c.insert);
        auto r = state::index::take_pending_creates_inner(*db);
        ASSERT_FALSE(r) << c.insert;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rows("SELECT id, status FROM pending_creates ORDER BY id"),
                  (std::vector<std::string>{"bad|pending|", "good|pending|"}));
        // A closed transaction shows the failed take was rolled back rather than left half done.
        EXPECT_FALSE(db->with_conn([](db::Conn& conn) { return conn.in_transaction(); }));
    }

    // workspace_id is declared NOT NULL, so a wrongly typed value stands in for a bad row.
    sql("INSERT INTO pending_launches (id, workspace_id, requested_at) VALUES ('ok', 'w', 1), ('bad', X'77', 2)");
    auto r = state::index::take_pending_launches_inner(*db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "take_pending_launches: Invalid column type Blob at index: 1, name: workspace_id");
    EXPECT_EQ(rows("SELECT id, status FROM pending_launches ORDER BY id"),
              (std::vector<std::string>{"bad|pending|", "ok|pending|"}));
}

// A workspace id with no error gives done; any error, even an empty string, gives error and still
// keeps a given workspace id. An unknown id such as "nope" succeeds and changes nothing. before
// and after bracket the completion time written by every matched finish.
TEST_F(Index, FinishRecordsTheOutcome) {
    sql("INSERT INTO pending_creates (id, name, rows, cols, agent_id, status, requested_at) VALUES "
        "('a', 'A', 1, 1, 'claude', 'claimed', 1), ('b', 'B', 1, 1, 'claude', 'claimed', 2),"
        "('c', 'C', 1, 1, 'claude', 'claimed', 3);"
        "INSERT INTO pending_launches (id, workspace_id, status, requested_at) VALUES "
        "('l', 'w', 'claimed', 1), ('m', 'w', 'claimed', 2)");
    int64_t before = db::unix_now();
    ASSERT_TRUE(state::index::finish_create_inner(*db, "a", std::string("ws-a"), std::nullopt));
    ASSERT_TRUE(state::index::finish_create_inner(*db, "b", std::string("ws-b"), std::string("tmux exploded")));
    ASSERT_TRUE(state::index::finish_create_inner(*db, "c", std::nullopt, std::string("")));
    ASSERT_TRUE(state::index::finish_launch_inner(*db, "l", std::nullopt));
    ASSERT_TRUE(state::index::finish_launch_inner(*db, "m", std::string("workspace w is not in the registry")));
    ASSERT_TRUE(state::index::finish_launch_inner(*db, "nope", std::nullopt));
    ASSERT_TRUE(state::index::finish_create_inner(*db, "nope", std::nullopt, std::nullopt));
    int64_t after = db::unix_now();

    EXPECT_EQ(rows("SELECT id, status, error, workspace_id FROM pending_creates ORDER BY id"),
              (std::vector<std::string>{"a|done|-|ws-a|", "b|error|tmux exploded|ws-b|", "c|error||-|"}));
    EXPECT_EQ(rows("SELECT id, status, error FROM pending_launches ORDER BY id"),
              (std::vector<std::string>{"l|done|-|", "m|error|workspace w is not in the registry|"}));
    // Counts rows whose completed_at falls between before and after; 3 creates and 2 launches
    // means every matched finish stamped its time.
    auto count = [&](const std::string& q) {
        return db->with_conn([&](db::Conn& c) {
            auto st = c.prepare(q);
            st->bind(1, before).bind(2, after);
            EXPECT_TRUE(*st->step());
            return *st->i64(0);
        });
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_creates WHERE completed_at BETWEEN ?1 AND ?2"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_launches WHERE completed_at BETWEEN ?1 AND ?2"), 2);
}

// With both tables dropped every call fails, and the text is the operation name, ": ", then the
// database's message.
TEST_F(Index, DatabaseFailuresCarryTheOperation) {
    sql("DROP TABLE pending_creates; DROP TABLE pending_launches");
    EXPECT_EQ(state::index::take_pending_creates_inner(*db).error(), "take_pending_creates: no such table: pending_creates");
    EXPECT_EQ(state::index::take_pending_launches_inner(*db).error(),
              "take_pending_launches: no such table: pending_launches");
    EXPECT_EQ(state::index::finish_create_inner(*db, "a", std::nullopt, std::nullopt).error(),
              "finish_create: no such table: pending_creates");
    EXPECT_EQ(state::index::finish_launch_inner(*db, "a", std::nullopt).error(),
              "finish_launch: no such table: pending_launches");
}
