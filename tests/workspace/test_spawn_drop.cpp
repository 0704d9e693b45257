// labels: tmux
// A drop kills the pane the record names and no other, on a real private
// tmux server, also after the record and the window went apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/base/sqlite.hpp"
#include "core/state/registry.hpp"
#include "core/workspace/spawn.hpp"
#include "core/state/state.hpp"
#include "tests/support/recording_control.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/dbfixture.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// Each test gets its own tmux server, with a state database in that server's home and a temporary
// bin directory that holds scripts named after the agents a pane may run.
struct SpawnDrop : ::testing::Test {
    test::TmuxEnv env;
    state::Db db;
    test::TempDir bin{"qmb"};
    std::shared_ptr<test::RecordingControl> term = std::make_shared<test::RecordingControl>();

    SpawnDrop() {
        // Every agent a pane may run, as a program that stays up.
        for (const char* p : {"claude", "codex", "zsh"}) test::write_file(bin / p, "#!/bin/sh\nexec sleep 1000\n", 0755);
        // With bin first on PATH, a pane that runs claude, codex or zsh gets the sleeping script
        // instead of any installed program of that name, so each pane stays up until it is killed.
        env.env().set("PATH", bin.path() + ":" + std::getenv("PATH"));
        // The database file sits under the tmux home, so it is as private to the test as the
        // server is.
        db = test::open_migrated(env.home() + "/state.db");
    }

    // Writes workspace "1" (session "grid") as one row with one column per agent; for example
    // {"claude","zsh","codex"} gives rows 1 and cols 3. A failed save_one fails the test but still
    // returns w.
    state::Workspace save(std::vector<std::string> agents) {
        state::Workspace w;
        w.id = "1";
        w.name = "Grid";
        w.session = "grid";
        w.rows = 1;
        w.cols = static_cast<int64_t>(agents.size());
        w.cwd = env.home();
        for (auto& a : agents) w.panes.push_back(state::PaneConfig{a});
        auto r = state::registry::save_one(*db, w);
        EXPECT_TRUE(r) << r.error();
        return w;
    }
    // Reads workspace "1" back from the registry, so changes made by launch, add_pane and
    // drop_pane show up.
    state::Workspace get() {
        auto r = state::registry::get(*db, "1");
        EXPECT_TRUE(r && *r);
        return **r;
    }
    // The agent ids of the saved record, in record order, to set beside what tmux reports.
    std::vector<std::string> agents() {
        std::vector<std::string> v;
        for (const auto& p : get().panes) v.push_back(p.agent_id);
        return v;
    }
    // What each pane of the window runs, in tmux order.
    std::vector<std::string> window() {
        // Each pane's start command is matched against the three names; where more than one
        // matches, the last name in the list wins, and a command that holds none of them gives "".
        std::vector<std::string> v;
        std::istringstream in(
            env.tmux({"list-panes", "-t", tmux::window_target("grid"), "-F", "#{pane_start_command}"}));
        for (std::string l; std::getline(in, l);) {
            std::string prog;
            for (const char* p : {"claude", "codex", "zsh"})
                if (l.find(p) != std::string::npos) prog = p;
            v.push_back(prog);
        }
        return v;
    }
};

using V = std::vector<std::string>;

}  // namespace

// The saved record gets a fourth claude that the running window never received, so the record has
// five entries against the window's four panes. Every drop at a place where the two disagree must
// be refused.
TEST_F(SpawnDrop, AfterTheRecordGrewAloneNoDropKillsAnotherAgentsPane) {
    save({"claude", "claude", "claude"});
    ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
    // The editor saved four panes; the running window keeps its three.
    state::Workspace w = get();
    w.panes.push_back(state::PaneConfig{"claude"});
    w.rows = 2;
    w.cols = 2;
    ASSERT_TRUE(state::registry::save_one(*db, w));
    // add_pane appends codex to both the record and the window.
    auto added = workspace::add_pane(db, "1", "codex", std::nullopt, tmux::FullSpan::none, "dashboard", 30);
    ASSERT_TRUE(added) << added.error();
    // The record already had four entries (0 to 3) when codex was appended, so codex is entry 4.
    // In the window it is the fourth pane, at tmux position 3.
    EXPECT_EQ(added->index, 4u);
    ASSERT_EQ(window(), (V{"claude", "claude", "claude", "codex"}));

    const std::string differ =
        "Grid: the running window and the saved workspace differ at pane {}, so nothing was dropped; kill the "
        "workspace and launch it again to bring them together";
    // At index 4 the record has codex but the window has no pane. At index 3 the record has claude
    // but the window has codex. Both must be refused.
    for (size_t index : {4u, 3u}) {
        SCOPED_TRACE(index);
        auto d = workspace::drop_pane(db, "1", index, "dashboard", 30);
        // If the drop wrongly succeeds, streaming the dropped agent_id shows which pane was
        // killed.
        ASSERT_FALSE(d) << "dropped " << d->agent_id;
        std::string want = differ;
        // Puts the index where "{}" stands; index 4 gives "...differ at pane 4, so nothing was
        // dropped...".
        want.replace(want.find("{}"), 2, std::to_string(index));
        EXPECT_EQ(d.error(), want);
        EXPECT_EQ(window(), (V{"claude", "claude", "claude", "codex"})) << "the codex pane lives";
        EXPECT_EQ(agents(), (V{"claude", "claude", "claude", "claude", "codex"})) << "the record is kept";
    }
}

// Each pane carries a tmux user option, @qm_pane, holding "index:agent". Drops and adds must
// rewrite it so that it keeps matching the pane's place in the record.
TEST_F(SpawnDrop, PanesKnowTheirPlaceAfterDropsAndAdds) {
    save({"claude", "zsh", "codex"});
    ASSERT_TRUE(workspace::launch_from_dashboard(db, "1", false, *term));
    // Reads every pane's @qm_pane value in tmux pane order.
    auto marks = [&] {
        std::vector<std::string> v;
        std::istringstream in(env.tmux({"list-panes", "-t", tmux::window_target("grid"), "-F", "#{@qm_pane}"}));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    };
    EXPECT_EQ(marks(), (V{"0:claude", "1:zsh", "2:codex"}));

    // Dropping entry 0 removes the claude pane, and the panes after it move down one place: zsh
    // becomes 0 and codex becomes 1.
    auto first = workspace::drop_pane(db, "1", 0, "dashboard", 30);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->agent_id, "claude");
    EXPECT_EQ(marks(), (V{"0:zsh", "1:codex"}));
    EXPECT_EQ(window(), (V{"zsh", "codex"}));

    // The new claude pane is marked 2, after the two panes that remain.
    auto added = workspace::add_pane(db, "1", "claude", std::nullopt, tmux::FullSpan::below, "dashboard", 30);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(marks(), (V{"0:zsh", "1:codex", "2:claude"}));

    // Numbers kept right: the codex pane is still the one pane 1 names.
    auto second = workspace::drop_pane(db, "1", 1, "dashboard", 30);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->agent_id, "codex");
    EXPECT_EQ(window(), (V{"zsh", "claude"}));
    EXPECT_EQ(marks(), (V{"0:zsh", "1:claude"}));
    // The record lost codex as well, so it still matches the window entry by entry.
    EXPECT_EQ(agents(), (V{"zsh", "claude"}));
}
