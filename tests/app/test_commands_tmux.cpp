// labels: tmux
// Commands that drive the private tmux server: the life of a workspace window
// as the page drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/surface.hpp"
#include "platform/terminal.hpp"
#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// Fixture that pairs a scratch tmux environment with a Surface whose context holds a migrated
// state database and the host terminal, so every test sends its commands through the same dispatch
// entry point as the page.
class CommandsTmux : public ::testing::Test {
protected:
    void SetUp() override {
        proc::ignore_sigpipe();
        // No terminal window can be opened here; the launch must not need one.
        tmux.env().unset("DISPLAY");
        // The database is opened under the test's home and migrated before the context takes it,
        // so commands that read or write workspaces find their tables; a fatal assert here keeps
        // the test body from running.
        auto db = state::DbPool::open(tmux.home() + "/state.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); }));
        s.ctx.db = *db;
        s.ctx.terminal = platform::host_terminal();
    }

    // Turns the callback-based dispatch into a blocking call: the responder's callback fulfils a
    // shared promise, and fut.get() waits until some thread answers. The promise is held by
    // shared_ptr, so the callback stays valid even if it runs after this frame would have ended. A
    // command that dispatch does not take is answered here with not_found, so the future still
    // completes. args must parse as JSON, since the parse result is dereferenced.
    surface::Answer call(const std::string& cmd, const std::string& args) {
        auto done = std::make_shared<std::promise<surface::Answer>>();
        auto fut = done->get_future();
        surface::Responder r(cmd, [done](surface::Answer a) { done->set_value(std::move(a)); });
        if (!surface::dispatch(s, cmd, *json::parse(args), r)) r.answer(fail(surface::not_found(cmd)));
        return fut.get();
    }
    // Like call, but records a non-fatal failure naming the command and its error, and returns an
    // empty string so the test can go on comparing.
    std::string ok(const std::string& cmd, const std::string& args) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a) << cmd << ": " << a.error();
        return a ? *a : "";
    }

    test::TmuxEnv tmux;
    surface::Surface s;
};

}  // namespace

TEST_F(CommandsTmux, ListWindowsAndNothingPinned) {
    // The session is built by hand: an __idle__ placeholder plus two workspace windows;
    // list_windows answers only the two named windows, leaving the placeholder out.
    tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__"});
    tmux.tmux({"new-window", "-d", "-t", "=quiltmark:", "-n", "qm-one"});
    tmux.tmux({"new-window", "-d", "-t", "=quiltmark:", "-n", "qm-two"});
    EXPECT_EQ(ok("list_windows", "{}"), R"(["qm-one","qm-two"])");
    // No window is pinned, so pin_status answers JSON null.
    EXPECT_EQ(ok("pin_status", "{}"), "null");

    // The window maps, alone and with the (empty) waiting list.
    auto grid = json::parse(ok("attention_grid", "{}"));
    ASSERT_TRUE(grid && grid->is_array());
    std::vector<std::string> names;
    // Each grid entry is an object with a window field; only that qm-one is present is checked,
    // not the order or the count.
    for (const auto& w : *grid) names.push_back(w["window"].get<std::string>());
    EXPECT_NE(std::find(names.begin(), names.end(), "qm-one"), names.end()) << json::dump(*grid);
    auto board = json::parse(ok("attention_board", "{}"));
    ASSERT_TRUE(board);
    EXPECT_EQ(json::dump((*board)["rows"]), "[]");
    // The board carries the same grid under windows, beside its rows list.
    EXPECT_EQ((*board)["windows"], *grid);
    EXPECT_EQ(ok("attention_list", "{}"), "[]");
}

TEST_F(CommandsTmux, SetLayoutReadsAnyText) {
    ASSERT_EQ(ok("save_workspace", R"({"workspace":{"id":"w1","name":"one","session":"qm-one","rows":1,"cols":2}})"),
              "null");
    // Not running: nothing to apply, but the record takes the layout.
    EXPECT_EQ(ok("set_layout", R"({"workspaceId":"w1","layout":"Columns "})"), "false");
    // The stored text is trimmed and lowercased, so "Columns " is kept as columns.
    EXPECT_NE(ok("list_workspaces", "{}").find(R"("layout":"columns")"), std::string::npos);
    EXPECT_EQ(ok("set_layout", R"({"workspaceId":"w1","layout":"no such layout"})"), "false");
    // Text that names no layout is stored as tiled.
    EXPECT_NE(ok("list_workspaces", "{}").find(R"("layout":"tiled")"), std::string::npos);
}

TEST_F(CommandsTmux, LaunchGrowShrinkAndKill) {
    ASSERT_EQ(ok("save_workspace", R"({"workspace":{"id":"w1","name":"one","session":"qm-one","rows":1,"cols":1,)"
                                   R"("cwd":")" + tmux.home() + R"(","panes":[{"agentId":"bash"}]}})"),
              "null");
    // The launch result is only reported on failure: without a display it may fail, so success is
    // judged by the window existing in tmux.
    auto launched = call("launch_workspace", R"({"workspaceId":"w1","focus":false})");
    // Without a display no terminal can be opened; the window runs in tmux all the same.
    EXPECT_NE(ok("list_windows", "{}").find("qm-one"), std::string::npos) << (launched ? "" : launched.error());

    // Growing a one-pane workspace gives the new pane index 1, its agent, live true and one size
    // per pane, two in all.
    auto grown = json::parse(ok("add_pane", R"({"workspaceId":"w1","agentId":"bash"})"));
    ASSERT_TRUE(grown);
    EXPECT_EQ((*grown)["index"], 1);
    EXPECT_EQ((*grown)["agentId"], "bash");
    EXPECT_EQ((*grown)["live"], true);
    EXPECT_EQ((*grown)["sizes"].size(), 2u);

    // Dropping index 1 brings sizes back to one entry while the window stays live.
    auto shrunk = json::parse(ok("drop_pane", R"({"workspaceId":"w1","index":1})"));
    ASSERT_TRUE(shrunk);
    EXPECT_EQ((*shrunk)["live"], true);
    EXPECT_EQ((*shrunk)["sizes"].size(), 1u);

    // The display name is stored as the @name option of window qm-one in the quiltmark session and
    // read back straight from tmux.
    EXPECT_EQ(ok("sync_window_names", R"({"entries":[{"session":"qm-one","name":"One #1"}]})"), "null");
    EXPECT_EQ(tmux.tmux({"show-options", "-wqv", "-t", "=quiltmark:=qm-one", "@name"}), "One #1");

    // Once killed, the window is gone from list_windows.
    EXPECT_EQ(ok("kill_workspace", R"({"session":"qm-one"})"), "null");
    EXPECT_EQ(ok("list_windows", "{}").find("qm-one"), std::string::npos);
}
