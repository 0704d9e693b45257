// labels: x11 tmux slow
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/tmux/pin.hpp"
#include "core/base/process.hpp"
#include "core/tmux/session_options.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "platform/terminal.hpp"
#include "platform/x11_windows.hpp"
#include "tests/platform/private_display.hpp"
#include "tests/support/session_options.hpp"
#include "tests/support/testenv.hpp"
#include "tests/support/x11_windows.hpp"

// Xlib last: its macros (Status, Bool) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
    ASSERT_TRUE(test::apply_session_options());
    ASSERT_TRUE(ctl.open_window(tmux::terminal::attach_command(tmux::main_session)));
    ASSERT_TRUE(eventually([&] { return !env.tmux({"list-clients", "-t", "=quiltmark"}).empty(); }));
    EXPECT_TRUE(eventually([&] { return windows_named("^\u25c6 quiltmark \u2014 Web$").size() == 1; }));
    EXPECT_TRUE(tmux::focus_terminal(ctl));
    env.tmux({"kill-server"});
}

// tmux's Alt bindings (the palette, the file tree, the door keys) work in
// the terminal the app opens, whichever xterm Debian's wrapper picks.
TEST_F(X11, AltKeysReachTmuxAsMetaKeys) {
    env.env().set("NO_AT_BRIDGE", "1");
    env.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "web"});
    env.tmux({"bind-key", "-n", "M-q", "set-option", "-g", "@alt_hit", "yes"});
    for (const char* term : {"", "xterm"}) {
        SCOPED_TRACE(std::string("terminal: ") + (*term ? term : "x-terminal-emulator"));
        env.tmux({"set-option", "-g", "@alt_hit", "no"});
        ctl.terminal = term;
        ASSERT_TRUE(ctl.open_window(tmux::terminal::attach_command("quiltmark")));
        ASSERT_TRUE(eventually([&] { return !env.tmux({"list-clients", "-t", "=quiltmark"}).empty(); }));
        ASSERT_TRUE(eventually([&] {
            auto f = ctl.focus_grid();
            return f && *f;
        }));
        EXPECT_TRUE(eventually([&] {
            (void)proc::run(proc::cmd("xdotool", {"key", "alt+q"}));
            return env.tmux({"show-option", "-gqv", "@alt_hit"}) == "yes";
        }));
        env.tmux({"detach-client", "-a", "-s", "=quiltmark"});
        env.tmux({"detach-client", "-s", "=quiltmark"});
        ASSERT_TRUE(eventually([&] { return env.tmux({"list-clients", "-t", "=quiltmark"}).empty(); }));
    }
    env.tmux({"kill-server"});
}

namespace {

const std::string qm_tool = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/qm";
const std::string pill_program =
    std::string(QM_BUNDLE_DIR) + "/Contents/Helpers/QuiltmarkPill.app/Contents/MacOS/QuiltmarkPill";

// The grid in a terminal opened as the app opens it, with a window "web"
// beside the first, and another program's window over it all (the
// dashboard, say).
class Jump : public X11 {
protected:
    ::Display* dpy = nullptr;
    unsigned long grid = 0, cover = 0;
    std::string web;  // the pane of the window "web"

    void SetUp() override {
        X11::SetUp();
        dpy = XOpenDisplay(x.name().c_str());
        ASSERT_NE(dpy, nullptr);
        env.env().set("NO_AT_BRIDGE", "1");
        // The terminal is x-terminal-emulator, which Debian resolves to
        // lxterm, then uxterm in the UTF-8 locale the terminal is given.
        env.env().unset("LC_ALL");
        ctl.terminal.clear();
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }

    void open_grid() {
        env.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "api"});
        env.tmux({"new-window", "-t", "=quiltmark", "-n", "web"});
        web = env.tmux({"display-message", "-p", "-t", "=quiltmark:=web", "#{pane_id}"});
        env.tmux({"select-window", "-t", "=quiltmark:=api"});
        ASSERT_TRUE(ctl.open_window(tmux::terminal::attach_command("quiltmark")));
        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] { return (ids = ctl.grid_windows()).size() == 1; }));
        grid = std::stoul(ids.front());
        ASSERT_TRUE(eventually([&] { return !env.tmux({"list-clients", "-t", "=quiltmark"}).empty(); }));
        // Settled where the launch sizes it: over most of the 1280x800 screen.
        ASSERT_TRUE(eventually([&] {
            auto t = x11::terminal_windows(dpy);
            return t.size() == 1 && t[0].id == grid && t[0].frame.width > 1000;
        }));
    }
    void cover_it() {
        ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1280, 800, 0, 0, 0);
        XMapRaised(dpy, w);
        XSync(dpy, False);
        cover = w;
        ASSERT_TRUE(eventually([&] { return above(cover, grid); }));
    }

    // Bottom to top: a window manager's list when one runs, else the root's children.
    std::vector<unsigned long> stacking() {
        Atom prop = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 4096, False, XA_WINDOW, &type, &format, &n,
                               &after, &data) == Success &&
            data && type == XA_WINDOW) {
            auto* w = reinterpret_cast<unsigned long*>(data);
            out.assign(w, w + n);
        } else {
            ::Window root = 0, parent = 0, *kids = nullptr;
            unsigned int count = 0;
            if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &count)) out.assign(kids, kids + count);
            if (kids) XFree(kids);
        }
        if (data) XFree(data);
        return out;
    }
    bool above(unsigned long a, unsigned long b) {
        auto s = stacking();
        auto ia = std::find(s.begin(), s.end(), a), ib = std::find(s.begin(), s.end(), b);
        return ia != s.end() && ib != s.end() && ia > ib;
    }
    // The window a window manager calls active, else the one with the input focus.
    unsigned long active() {
        Atom prop = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long out = 0;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            data && n == 1) {
            out = *reinterpret_cast<unsigned long*>(data);
        } else {
            ::Window focus = 0;
            int revert = 0;
            XGetInputFocus(dpy, &focus, &revert);
            out = focus;
        }
        if (data) XFree(data);
        return out;
    }
    std::string current_pane() { return env.tmux({"display-message", "-p", "-t", "=quiltmark:", "#{pane_id}"}); }

    // A jump from outside the terminal, as the boards, the pill and a banner make it.
    void jump(const std::string& pane) {
        auto r = proc::run(proc::cmd(qm_tool, {"attention", "door", "goto", pane}));
        ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error());
    }
    // The pane is shown and the grid's terminal comes up over the window
    // that covered it.
    void jump_raises_the_grid() {
        jump(web);
        EXPECT_EQ(current_pane(), web);
        EXPECT_TRUE(eventually([&] { return above(grid, cover) && active() == grid; }));
    }
};

}  // namespace

TEST_F(Jump, RaisesTheGridTerminalWithoutAWindowManager) {
    open_grid();
    cover_it();
    jump_raises_the_grid();
}

TEST_F(Jump, ActivatesTheGridTerminalUnderAWindowManager) {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) env.env().unset(v);
    test::Child wm("sh", "-c", "exec openbox --sm-disable >/dev/null 2>&1");
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(eventually([&] {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data);
        if (data) XFree(data);
        return n == 1;
    }));
    open_grid();
    cover_it();
    ASSERT_TRUE(eventually([&] { return active() == cover; }));
    jump_raises_the_grid();
}

// The pinned window shows in a terminal of its own: a jump to its pane
// raises that terminal, a jump elsewhere the grid's, and with the pinned
// terminal closed the grid's again.
TEST_F(Jump, AJumpToThePinnedWindowRaisesItsOwnTerminal) {
    open_grid();
    const std::string api = current_pane();
    ASSERT_TRUE(tmux::pin_set("web", ctl));
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] { return (ids = ctl.pin_windows()).size() == 1; }));
    const unsigned long pin = std::stoul(ids.front());
    ASSERT_TRUE(eventually([&] { return !env.tmux({"list-clients", "-t", "=quiltmark-pin"}).empty(); }));
    cover_it();
    ASSERT_TRUE(eventually([&] { return above(cover, pin); }));

    jump(web);
    EXPECT_EQ(env.tmux({"display-message", "-p", "-t", "=quiltmark-pin:", "#{pane_id}"}), web);
    EXPECT_TRUE(eventually([&] { return above(pin, cover) && active() == pin; }));
    EXPECT_TRUE(above(cover, grid));

    jump(api);
    EXPECT_EQ(current_pane(), api);
    EXPECT_TRUE(eventually([&] { return above(grid, cover) && active() == grid; }));

    test::sh("xdotool windowkill " + std::to_string(pin));
    ASSERT_TRUE(eventually([&] { return ctl.pin_windows().empty(); }));
    XRaiseWindow(dpy, cover);
    XSync(dpy, False);
    ASSERT_TRUE(eventually([&] { return above(cover, grid); }));
    jump(web);
    EXPECT_TRUE(eventually([&] { return above(grid, cover) && active() == grid; }));
}

// The pill shows over the terminal the app opened, and a click on it shows
// the pane and raises that terminal.
TEST_F(Jump, ThePillFollowsTheOpenedTerminalAndAClickRaisesIt) {
    open_grid();
    // Off the screen's centre, so following it shows.
    test::sh("xdotool windowsize " + std::to_string(grid) + " 500 400 windowmove " + std::to_string(grid) + " 700 200");
    x11::Rect term;
    ASSERT_TRUE(eventually([&] {
        auto t = x11::terminal_windows(dpy);
        if (t.size() != 1 || t[0].frame.width != 500 || t[0].frame.x < 700) return false;
        term = t[0].frame;
        return true;
    }));
    cover_it();

    test::TempDir state;
    std::filesystem::create_directories(state / "state");
    test::write_file(state / "state/queue", "input\t1\tweb\t" + web + "\n");
    env.env().set("QM_ATTENTION_STATE", state / "state");
    env.env().set("QM_ATTENTION_QM", std::string(QM_TEST_FIXTURES) + "/bin/fake-qm-pill");
    env.env().set("QM_FAKE_GOTO_QM", qm_tool);
    test::Child pill(pill_program.c_str());
    std::optional<x11::Rect> at;
    ASSERT_TRUE(eventually([&] {
        auto w = test::windows_of_class(dpy, "QuiltmarkPill");
        if (w.size() != 1 || w[0].frame.y != 108) return false;
        at = w[0].frame;
        return true;
    }));
    EXPECT_NEAR(at->mid_x(), term.mid_x(), 1);

    test::sh("xdotool mousemove " + std::to_string(int(at->mid_x())) + " " + std::to_string(int(at->mid_y())) +
             " click 1");
    EXPECT_TRUE(eventually([&] { return current_pane() == web; }));
    EXPECT_TRUE(eventually([&] { return above(grid, cover) && active() == grid; }));
}

// Any terminal x-terminal-emulator may be is followed: the launch records
// the class of the window it made.
TEST_F(Jump, TheClassOfTheOpenedTerminalIsRecordedForTheCompanions) {
    ctl.terminal = std::string(QM_TEST_FIXTURES) + "/bin/other-class-term";
    ASSERT_TRUE(ctl.open_window("exec sleep 60"));
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] { return (ids = ctl.grid_windows()).size() == 1; }));
    std::vector<x11::WindowInfo> t;
    EXPECT_TRUE(eventually([&] { return (t = x11::terminal_windows(dpy)).size() == 1; }));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, std::stoul(ids.front()));
}
