// labels: x11 tmux slow
#include <gtest/gtest.h>

#include "core/tmux/pin.hpp"
#include "core/base/process.hpp"
#include "core/tmux/session_options.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "platform/terminal.hpp"
#include "tests/platform/private_display.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::eventually;

namespace {

class X11 : public ::testing::Test {
protected:
    test::TmuxEnv env;
    test::PrivateDisplay x;
    platform::X11Control ctl;

    void SetUp() override {
        ASSERT_FALSE(x.name().empty());
        env.env().set("DISPLAY", x.name());
        ctl.terminal = "xterm";
    }
    // The terminals end with the X server (and their commands with them).
    std::vector<std::string> windows_named(const std::string& re) {
        auto r = proc::run(proc::cmd("xdotool", {"search", "--onlyvisible", "--name", re}));
        return r ? split_lines(r->out) : std::vector<std::string>{};
    }
};

}  // namespace

TEST_F(X11, NothingOpenMeansNotFound) {
    auto f = ctl.focus_grid();
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(*f);
    EXPECT_EQ(ctl.open_split("true").error(), "open the grid in a terminal window first");
}

TEST_F(X11, GridWindowIsOpenedFocusedAndSplitBeside) {
    ASSERT_TRUE(ctl.open_window("exec sleep 60"));
    ASSERT_TRUE(eventually([&] { return windows_named("quiltmark").size() == 1; }));
    const auto grid = ctl.grid_windows().front();
    auto f = ctl.focus_grid();
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(*f);
    auto focused = proc::run(proc::cmd("xdotool", {"getwindowfocus", "-f"}));
    ASSERT_TRUE(focused && focused->ok());
    EXPECT_EQ(std::string(trim(focused->out)), grid);

    auto ids = ctl.open_split("exec sleep 60");
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, grid + "|");
    ASSERT_TRUE(eventually([&] { return windows_named("pinned").size() == 1; }));
    // The pinned terminal is not taken for the grid.
    EXPECT_EQ(ctl.grid_windows(), std::vector<std::string>{grid});
}

// The grid needs room: its terminal opens over most of the screen, not at 80x24.
TEST_F(X11, GridWindowFillsMostOfTheWorkArea) {
    ASSERT_TRUE(ctl.open_window("exec sleep 60"));
    std::string geometry;
    EXPECT_TRUE(eventually([&] {
        auto ids = windows_named("quiltmark");
        if (ids.size() != 1) return false;
        auto r = proc::run(proc::cmd("xdotool", {"getwindowgeometry", "--shell", ids.front()}));
        geometry = r && r->ok() ? r->out : "";
        // No window manager here: the work area is the 1280x800 screen.
        return geometry.find("WIDTH=1152") != std::string::npos && geometry.find("HEIGHT=720") != std::string::npos &&
               geometry.find("X=64") != std::string::npos && geometry.find("Y=40") != std::string::npos;
    })) << geometry;
}

TEST_F(X11, AttachedGridIsFoundByTheTitleTmuxSets) {
    env.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__"});
    env.tmux({"new-window", "-t", "=quiltmark", "-n", "web"});
    env.tmux({"set-option", "-w", "-t", "=quiltmark:=web", "@name", "Web"});
    ASSERT_TRUE(tmux::apply_session_options());
    ASSERT_TRUE(tmux::open_ghostty_window(ctl, tmux::terminal::attach_command("quiltmark")));
    ASSERT_TRUE(eventually([&] { return !env.tmux({"list-clients", "-t", "=quiltmark"}).empty(); }));
    EXPECT_TRUE(eventually([&] { return windows_named("^\u25c6 quiltmark \u2014 Web$").size() == 1; }));
    EXPECT_TRUE(tmux::focus_terminal(ctl));
    env.tmux({"kill-server"});
}
