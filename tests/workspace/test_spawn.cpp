// labels: tmux
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/state/registry.hpp"
#include "core/workspace/spawn.hpp"
#include "core/base/sqlite.hpp"
#include "core/state/state.hpp"
#include "tests/support/recording_control.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/dbfixture.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

struct Spawn : ::testing::Test {
    test::TmuxEnv env;
    state::Db db;
    std::shared_ptr<test::RecordingControl> term = std::make_shared<test::RecordingControl>();

    test::TempDir bin{"qmb"};

    // The fake zsh only sleeps, and goes first on PATH so panes that ask for zsh can start. The
    // database is opened and migrated in the tmux home.
    Spawn() {
        // The agent table's zsh, which this host may lack: a launch checks
        // that every pane's program can start.
        test::write_file(bin / "zsh", "#!/bin/sh\nexec sleep 1000\n", 0755);
        env.env().set("PATH", bin.path() + ":" + std::getenv("PATH"));
        db = test::open_migrated(env.home() + "/state.db");
    }

    // Writes a record whose name is "Name <id>" and whose session is "s<id>", then returns the
    // record as built here, not as read back.
    state::Workspace save(const std::string& id, std::vector<std::string> agents, int64_t rows, int64_t cols,
                   state::Layout layout = state::Layout::tiled) {
        state::Workspace w;
        w.id = id;
        w.name = "Name " + id;
        w.session = "s" + id;
        w.rows = rows;
        w.cols = cols;
        w.layout = layout;
        w.cwd = env.home();
        for (auto& a : agents) w.panes.push_back(state::PaneConfig{a});
        auto r = state::registry::save_one(*db, w);
        EXPECT_TRUE(r) << r.error();
        return w;
    }
    state::Workspace get(const std::string& id) {
        auto r = state::registry::get(*db, id);
        EXPECT_TRUE(r && *r);
        return **r;
    }
    // Returns the first column of the first row of q. The query must yield a row.
    int64_t scalar(const std::string& q) {
        return db->with_conn([&](db::Conn& c) -> int64_t {
            auto st = c.prepare(q);
            EXPECT_TRUE(st && *st->step());
            return *st->i64(0);
        });
    }
    // Operations that finish, whether they succeed or are refused, are checked to leave this at
    // zero.
    int64_t lock_rows() { return scalar("SELECT COUNT(*) FROM spawn_lock"); }
    std::vector<std::string> lines(const std::vector<std::string>& args) {
        std::vector<std::string> v;
        std::istringstream in(env.tmux(args));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // One line per pane of the session's window, in tmux's pane order, formatted with fmt.
    std::vector<std::string> pane_opts(const std::string& session, const std::string& fmt) {
        return lines({"list-panes", "-t", tmux::window_target(session), "-F", fmt});
    }
};

std::vector<std::string> agents_of(const state::Workspace& w) {
    std::vector<std::string> v;
    for (const auto& p : w.panes) v.push_back(p.agent_id);
    return v;
}

}  // namespace

// Two panes with the rows layout launch as two tmux panes, and the record's name is set as the
// window's @name. The lock row is gone once the launch returns.
TEST_F(Spawn, LaunchReadsRecordUnderLockAndReleases) {
    save("1", {"bash", "bash"}, 1, 2, state::Layout::rows);
    auto r = workspace::launch_from_dashboard(db, "1", false, *term);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pane_opts("s1", "#{@qm_layout}").size(), 2u);
    EXPECT_EQ(env.tmux({"show-options", "-wv", "-t", tmux::window_target("s1"), "@name"}), "Name 1");
    EXPECT_EQ(lock_rows(), 0);

    auto missing = workspace::launch_from_dashboard(db, "nope", false, *term);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no workspace with id nope");

    // Another process holds the lock: the launch gives up after its wait and
    // leaves the other holder's row alone.
    int64_t now = db::unix_now();
    db->with_conn([&](db::Conn& c) {
        ASSERT_TRUE(c.exec("INSERT INTO spawn_lock VALUES (1, 'qm:1', " + std::to_string(now) + ", " +
                           std::to_string(now + 600) + ")"));
    });
    // With a wait of 0 the launch fails at once, and the error reports that wait in seconds.
    auto held = workspace::launch(db, "1", false, "dashboard", 0, *term);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "another process has been spawning for more than 0s");
    EXPECT_EQ(lock_rows(), 1);
}

// Nothing runs, so only the record changes. The 2x2 grid with a fifth pane is regridded to 1 row
// by 5 columns. The new pane gets index 4, live is false and sizes is empty.
TEST_F(Spawn, AddPaneToStoppedWorkspaceOnlyChangesTheRecord) {
    save("1", {"bash", "bash", "bash", "bash"}, 2, 2);
    auto c = workspace::add_pane(db, "1", "codex", std::nullopt, tmux::FullSpan::none, "dashboard", 30);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(json::dump(workspace::to_json(*c)), R"({"index":4,"agentId":"codex","live":false,"sizes":[]})");
    auto w = get("1");
    EXPECT_EQ(w.panes.size(), 5u);
    EXPECT_EQ(w.rows, 1);
    EXPECT_EQ(w.cols, 5);
    EXPECT_EQ(lock_rows(), 0);
}

TEST_F(Spawn, AddPaneToRunningWindowAnswersSizes) {
    save("1", {"bash", "bash"}, 1, 2);
    ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
    // The answer's sizes follow tmux's pane order and match each pane's width x height. The
    // requested columns layout is saved to the record.
    auto c = workspace::add_pane(db, "1", "zsh", state::Layout::columns, tmux::FullSpan::none, "dashboard", 30);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->index, 2u);
    EXPECT_EQ(c->agent_id, "zsh");
    EXPECT_TRUE(c->live);
    ASSERT_EQ(c->sizes.size(), 3u);
    auto sizes = pane_opts("s1", "#{pane_width}x#{pane_height}");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sizes[i], std::to_string(c->sizes[i].width) + "x" + std::to_string(c->sizes[i].height));
    auto w = get("1");
    EXPECT_EQ(agents_of(w), (std::vector<std::string>{"bash", "bash", "zsh"}));
    EXPECT_EQ(w.layout, state::Layout::columns);
    // The new pane is the active one.
    EXPECT_EQ(env.tmux({"display-message", "-p", "-t", tmux::window_target("s1"), "#{pane_index}"}), "2");
    std::string j = json::dump(workspace::to_json(*c));
    EXPECT_TRUE(j.starts_with(R"({"index":2,"agentId":"zsh","live":true,"sizes":[[)")) << j;
}

// A 2x2 window leaves no room to split, so add_pane returns tmux's error. The record goes back to
// its one pane and tiled layout, even though rows was asked for.
TEST_F(Spawn, FailedSplitPutsTheRecordBack) {
    state::Workspace before = save("1", {"bash"}, 1, 1);
    ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
    // A window this small has no room for another pane.
    env.tmux({"resize-window", "-t", tmux::window_target("s1"), "-x", "2", "-y", "2"});
    auto c = workspace::add_pane(db, "1", "bash", state::Layout::rows, tmux::FullSpan::none, "dashboard", 30);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with("could not add a pane to s1: tmux [\"split-window\"")) << c.error();
    EXPECT_NE(c.error().find("failed: "), std::string::npos);
    auto w = get("1");
    EXPECT_EQ(agents_of(w), agents_of(before));
    EXPECT_EQ(w.layout, state::Layout::tiled);
    EXPECT_EQ(lock_rows(), 0);
}

// Registry index 1 is zsh in each case. A helper pane marked @qm_extra puts it at tmux position 2.
// With pane-base-index 1 the tmux indexes start at 1, so zsh is index 2 even without the helper.
// The server is killed at the end of each case so the next case's save and launch start over.
TEST_F(Spawn, DropMapsRegistryIndexPastExtraPanesAndBaseIndex) {
    struct Case {
        const char* name;
        bool extra;
        bool base1;
    } cases[] = {{"extra pane", true, false}, {"base index 1", false, true}, {"both", true, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        save("1", {"bash", "zsh"}, 1, 2);
        ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
        const std::string target = tmux::window_target("s1");
        if (k.base1) env.tmux({"set-option", "-w", "-t", target, "pane-base-index", "1"});
        if (k.extra) {
            // A helper pane right after the first: tmux order record, extra, record.
            std::string first = env.tmux({"display-message", "-p", "-t", target + ".{top-left}", "#{pane_id}"});
            std::string id = env.tmux({"split-window", "-d", "-t", first, "-P", "-F", "#{pane_id}", "sleep 1000"});
            env.tmux({"set-option", "-p", "-t", id, "@qm_extra", "1"});
        }
        auto c = workspace::drop_pane(db, "1", 1, "dashboard", 30);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->agent_id, "zsh");
        EXPECT_TRUE(c->live);
        // The zsh pane is the one that went.
        auto left = pane_opts("s1", "#{pane_start_command}");
        EXPECT_EQ(left.size(), k.extra ? 2u : 1u);
        for (const auto& l : left) EXPECT_EQ(l.find("zsh"), std::string::npos) << l;
        EXPECT_EQ(agents_of(get("1")), std::vector<std::string>{"bash"});
        env.tmux({"kill-server"});
    }
}

TEST_F(Spawn, DropRefusalsLeaveEverythingAsItWas) {
    save("3", {"bash", "bash", "bash"}, 1, 3);
    // An index past the end is refused with the valid range 0–2. Dropping the only pane is refused
    // too. Neither changes a record or leaves a lock row.
    auto far = workspace::drop_pane(db, "3", 5, "dashboard", 30);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), "Name 3 has 3 panes (0\u20132) \u2014 no pane 5");
    save("1", {"bash"}, 1, 1);
    auto only = workspace::drop_pane(db, "1", 0, "dashboard", 30);
    ASSERT_FALSE(only);
    EXPECT_EQ(only.error(), "Name 1 has one pane left \u2014 use `qm rm` to remove the workspace");
    EXPECT_EQ(get("3").panes.size(), 3u);
    EXPECT_EQ(lock_rows(), 0);

    // A stopped workspace only loses the record's pane: three panes become two, regridded to 1x2,
    // and the answer has live false.
    auto stopped = workspace::drop_pane(db, "3", 0, "dashboard", 30);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(json::dump(workspace::to_json(*stopped)), R"({"index":0,"agentId":"bash","live":false,"sizes":[]})");
    auto w = get("3");
    EXPECT_EQ(w.panes.size(), 2u);
    EXPECT_EQ(w.rows, 1);
    EXPECT_EQ(w.cols, 2);
}

TEST_F(Spawn, RefusedDropPutsTheRecordBack) {
    save("1", {"bash", "bash"}, 1, 2);
    ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
    // The record knows a third pane the window never got.
    state::Workspace w = get("1");
    w.panes.push_back(state::PaneConfig{"zsh"});
    w.regrid();
    ASSERT_TRUE(state::registry::save_one(*db, w));
    auto c = workspace::drop_pane(db, "1", 2, "dashboard", 30);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Name 1: the running window and the saved workspace differ at pane 2, so nothing was dropped; "
                         "kill the workspace and launch it again to bring them together");
    EXPECT_EQ(agents_of(get("1")), (std::vector<std::string>{"bash", "bash", "zsh"}));
    EXPECT_EQ(pane_opts("s1", "#{pane_id}").size(), 2u);
}

// The answer is true only when a running window was involved. Against a stopped workspace, the
// same layout and a new layout both answer false, and only a new layout is saved.
TEST_F(Spawn, SetLayoutSavesThenApplies) {
    save("1", {"bash", "bash"}, 1, 2);
    auto same = workspace::set_layout(db, "1", state::Layout::tiled, "dashboard", 30);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    auto stopped = workspace::set_layout(db, "1", state::Layout::rows, "dashboard", 30);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(get("1").layout, state::Layout::rows);

    ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
    // updated_at is forced to 5 to detect a rewrite. Setting the same layout on the running window
    // answers true yet leaves the value at 5, so the record was not written.
    db->with_conn([](db::Conn& c) { ASSERT_TRUE(c.exec("UPDATE workspaces SET updated_at = 5")); });
    auto again = workspace::set_layout(db, "1", state::Layout::rows, "dashboard", 30);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(scalar("SELECT updated_at FROM workspaces"), 5);

    auto live = workspace::set_layout(db, "1", state::Layout::columns, "dashboard", 30);
    ASSERT_TRUE(live);
    EXPECT_TRUE(*live);
    EXPECT_EQ(env.tmux({"show-options", "-wv", "-t", tmux::window_target("s1"), "@qm_layout"}), "columns");
    EXPECT_EQ(get("1").layout, state::Layout::columns);
    EXPECT_EQ(lock_rows(), 0);

    // tmux refuses the layout: the answer is its text and the record keeps
    // the layout the window still has.
    env.env().set("FAKE_TMUX_FAIL", "select-layout");
    tmux::set_program_override(std::string(QM_TEST_FIXTURES) + "/bin/failing-tmux");
    auto refused = workspace::set_layout(db, "1", state::Layout::tiled, "dashboard", 30);
    tmux::set_program_override("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "tmux [\"select-layout\", \"-t\", \"=quiltmark:=s1\", \"tiled\"] failed: injected failure\n");
    EXPECT_EQ(get("1").layout, state::Layout::columns);
    EXPECT_EQ(env.tmux({"show-options", "-wv", "-t", tmux::window_target("s1"), "@qm_layout"}), "columns");
    EXPECT_EQ(lock_rows(), 0);

    auto missing = workspace::set_layout(db, "x", state::Layout::rows, "dashboard", 30);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no workspace with id x");
}
