// labels: x11
// The terminal window list and the screens, read from a private Xvfb with
// real xterm windows; the stacking list and work area a window manager would
// publish are set on the root by hand.
#include <gtest/gtest.h>

#include <vector>

#include "platform/x11_windows.hpp"
#include "tests/platform/private_display.hpp"
#include "tests/support/testenv.hpp"
#include "tests/support/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

using namespace qm;

namespace {

struct X11Windows : ::testing::Test {
    test::TempDir home{"qmh"};
    test::ScopedEnv env;
    test::PrivateDisplay display;
    ::Display* dpy = nullptr;

    void SetUp() override {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        env.set("HOME", home.path());  // xterm reads resources from HOME
        dpy = XOpenDisplay(display.name().c_str());
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }

    ::Window root() const { return DefaultRootWindow(dpy); }

    std::vector<unsigned long> ids(const std::vector<x11::WindowInfo>& ws) {
        std::vector<unsigned long> out;
        for (const auto& w : ws) out.push_back(w.id);
        return out;
    }

    // Waits for `n` terminal windows; answers them.
    std::vector<x11::WindowInfo> wait_terminals(size_t n) {
        std::vector<x11::WindowInfo> ws;
        test::eventually([&] { return (ws = x11::terminal_windows(dpy)).size() == n; });
        return ws;
    }

    void set_windows(const char* prop, Atom type, const std::vector<long>& items) {
        XChangeProperty(dpy, root(), XInternAtom(dpy, prop, False), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()), int(items.size()));
        XSync(dpy, False);
    }
};

TEST_F(X11Windows, TerminalWindowsAreViewableXTermsFrontmostFirst) {
    test::Child small("xterm", "-geometry", "40x10+10+20", "-e", "sleep", "600");
    auto one = wait_terminals(1);
    ASSERT_EQ(one.size(), 1u);
    test::Child big("xterm", "-geometry", "100x40+300+200", "-e", "sleep", "600");
    test::Child other("xterm", "-class", "NotTheTerminal", "-geometry", "120x50+0+0", "-e", "sleep", "600");

    // A hidden window of the terminal's class does not count.
    ::Window hidden = XCreateSimpleWindow(dpy, root(), 0, 0, 900, 900, 0, 0, 0);
    XClassHint hint{const_cast<char*>("xterm"), const_cast<char*>("XTerm")};
    XSetClassHint(dpy, hidden, &hint);
    XSync(dpy, False);

    auto ws = wait_terminals(2);
    ASSERT_EQ(ws.size(), 2u);
    // The later one is on top, so it comes first.
    EXPECT_EQ(ws[1].id, one[0].id);
    const auto& b = ws[0].frame;
    const auto& s = ws[1].frame;
    // Positions are the windows' inside corners on the root: the requested
    // corner plus the border.
    XWindowAttributes attr{};
    XGetWindowAttributes(dpy, ws[1].id, &attr);
    EXPECT_EQ(s.x, 10 + attr.border_width);
    EXPECT_EQ(s.y, 20 + attr.border_width);
    EXPECT_EQ(s.width, attr.width);
    EXPECT_EQ(s.height, attr.height);
    EXPECT_GT(b.width, s.width);
    EXPECT_GT(b.height, s.height);
    EXPECT_EQ(x11::largest(ws)->id, ws[0].id);

    // Raising the small one puts it first.
    XRaiseWindow(dpy, ws[1].id);
    XSync(dpy, False);
    EXPECT_EQ(ids(x11::terminal_windows(dpy)), (std::vector{ws[1].id, ws[0].id}));

    // Moving a window shows in its rectangle.
    XMoveWindow(dpy, ws[0].id, 50, 60);
    XSync(dpy, False);
    auto moved = x11::terminal_windows(dpy);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].frame.x, 50 + attr.border_width);
    EXPECT_EQ(moved[1].frame.y, 60 + attr.border_width);

    // Unmapped: gone from the list.
    XUnmapWindow(dpy, ws[0].id);
    XSync(dpy, False);
    EXPECT_EQ(ids(x11::terminal_windows(dpy)), (std::vector{ws[1].id}));
}

TEST_F(X11Windows, StackingListOfAWindowManagerWinsAndVanishedWindowsAreSkipped) {
    test::Child a("xterm", "-geometry", "40x10+10+20", "-e", "sleep", "600");
    auto first = wait_terminals(1);
    ASSERT_EQ(first.size(), 1u);
    test::Child b("xterm", "-geometry", "40x10+400+20", "-e", "sleep", "600");
    auto ws = wait_terminals(2);
    ASSERT_EQ(ws.size(), 2u);
    unsigned long wa = first[0].id;
    unsigned long wb = ws[0].id == wa ? ws[1].id : ws[0].id;

    // A window that is destroyed while still listed must not end the process
    // (the default X error handler would).
    ::Window gone = XCreateSimpleWindow(dpy, root(), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    // Bottom to top: b, gone, a. So a is frontmost although it was mapped first.
    set_windows("_NET_CLIENT_LIST_STACKING", XA_WINDOW, {long(wb), long(gone), long(wa)});
    EXPECT_EQ(ids(x11::terminal_windows(dpy)), (std::vector{wa, wb}));

    // A list naming only one of them limits the result to it.
    set_windows("_NET_CLIENT_LIST_STACKING", XA_WINDOW, {long(wb)});
    EXPECT_EQ(ids(x11::terminal_windows(dpy)), (std::vector{wb}));
}

// The terminal the app opens is x-terminal-emulator; on Debian that is
// lxterm, which runs uxterm in the UTF-8 locale the terminal is started in.
// Each program the wrapper may end in is followed.
TEST_F(X11Windows, TheTerminalIsFollowedWhicheverDebianWrapperOpensIt) {
    env.unset("LC_ALL");
    env.set("LC_CTYPE", "C.UTF-8");
    for (const char* program : {"x-terminal-emulator", "lxterm", "uxterm", "xterm"}) {
        SCOPED_TRACE(program);
        test::Child term(program, "-e", "sleep", "600");
        EXPECT_EQ(wait_terminals(1).size(), 1u);
        term.stop();
        ASSERT_TRUE(wait_terminals(0).empty());
    }
}

// Any other terminal is followed by the class recorded for the one the app
// opened.
TEST_F(X11Windows, TheRecordedClassOfTheOpenedTerminalIsFollowed) {
    test::Child term("xterm", "-class", "OtherTerm", "-e", "sleep", "600");
    std::vector<x11::WindowInfo> other;
    ASSERT_TRUE(test::eventually([&] { return (other = test::windows_of_class(dpy, "OtherTerm")).size() == 1; }));
    EXPECT_TRUE(x11::terminal_windows(dpy).empty());

    // Neither a window without a class nor one that is gone is recorded.
    ::Window bare = XCreateSimpleWindow(dpy, root(), 0, 0, 10, 10, 0, 0, 0);
    ::Window gone = XCreateSimpleWindow(dpy, root(), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    XSync(dpy, False);
    EXPECT_FALSE(x11::record_terminal_class(bare));
    EXPECT_FALSE(x11::record_terminal_class(gone));
    EXPECT_TRUE(x11::terminal_windows(dpy).empty());

    ASSERT_TRUE(x11::record_terminal_class(other[0].id));
    EXPECT_EQ(ids(x11::terminal_windows(dpy)), (std::vector{other[0].id}));
    // The listed classes still count beside it.
    test::Child xterm("xterm", "-e", "sleep", "600");
    EXPECT_EQ(wait_terminals(2).size(), 2u);
}

TEST_F(X11Windows, ScreensAreRandrMonitorsWithWorkAreaAndPrimary) {
    int w = DisplayWidth(dpy, DefaultScreen(dpy)), h = DisplayHeight(dpy, DefaultScreen(dpy));
    auto one = x11::screens(dpy);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].main);
    EXPECT_EQ(one[0].frame, (x11::Rect{0, 0, double(w), double(h)}));
    EXPECT_EQ(one[0].visible, one[0].frame);
    EXPECT_EQ(x11::flip_height(one), h);

    // Two monitors side by side, the right one primary.
    // The left one takes the server's one output, which retires the monitor
    // RandR made for it.
    XRRScreenResources* res = XRRGetScreenResources(dpy, root());
    ASSERT_TRUE(res && res->noutput > 0);
    RROutput output = res->outputs[0];
    auto monitor = [&](const char* name, int x, int width, bool primary, RROutput* outputs, int n) {
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, n);
        m->name = XInternAtom(dpy, name, False);
        m->primary = primary;
        m->x = x;
        m->y = 0;
        m->width = width;
        m->height = h;
        m->mwidth = width / 4;
        m->mheight = h / 4;
        for (int i = 0; i < n; ++i) m->outputs[i] = outputs[i];
        XRRSetMonitor(dpy, root(), m);
        XRRFreeMonitors(m);
    };
    monitor("LEFT", 0, 600, false, &output, 1);
    monitor("RIGHT", 600, w - 600, true, nullptr, 0);
    XRRFreeScreenResources(res);
    XSync(dpy, False);
    // Without a window manager's work area, the visible frame is the monitor.
    auto two = x11::screens(dpy);
    ASSERT_EQ(two.size(), 2u);
    auto left = two[0].name == "LEFT" ? two[0] : two[1];
    auto right = two[0].name == "LEFT" ? two[1] : two[0];
    EXPECT_EQ(left.frame, (x11::Rect{0, 0, 600, double(h)}));
    EXPECT_FALSE(left.main);
    EXPECT_TRUE(right.main);
    EXPECT_EQ(right.visible, right.frame);
    EXPECT_EQ(x11::main_screen(two)->name, "RIGHT");
    EXPECT_EQ(x11::screen_at(two, {700, 10})->name, "RIGHT");
    EXPECT_EQ(x11::screen_at(two, {599, 10})->name, "LEFT");
    EXPECT_FALSE(x11::screen_at(two, {-1, 10}));
    // The screen at the origin decides the flip, not the primary.
    EXPECT_EQ(x11::flip_height(two), h);

    // A work area on desktop 1 (a 30-pixel panel on top): each visible frame
    // is its monitor inside that area.
    set_windows("_NET_WORKAREA", XA_CARDINAL, {0, 0, w, h, 0, 30, w, h - 30});
    set_windows("_NET_CURRENT_DESKTOP", XA_CARDINAL, {1});
    for (const auto& s : x11::screens(dpy)) {
        EXPECT_EQ(s.visible.y, 30) << s.name;
        EXPECT_EQ(s.visible.height, h - 30) << s.name;
        EXPECT_EQ(s.visible.x, s.frame.x) << s.name;
        EXPECT_EQ(s.visible.width, s.frame.width) << s.name;
    }
}

TEST(X11Geometry, FlipAndPixels) {
    // A 100x50 rectangle 20 pixels below the top of an 800-high primary has
    // its bottom edge 730 points up; flipping back gives it again.
    x11::Rect px{10, 20, 100, 50};
    x11::Rect pt = x11::flip(px, 800);
    EXPECT_EQ(pt, (x11::Rect{10, 730, 100, 50}));
    EXPECT_EQ(x11::flip(pt, 800), px);
    EXPECT_EQ(x11::flip(x11::Point{5, 0}, 800), (x11::Point{5, 800}));

    struct Case {
        x11::Rect in;
        x11::PixelRect out;
    };
    for (const auto& c : std::vector<Case>{
             {{0, 0, 10, 10}, {0, 0, 10, 10}},
             {{10.4, 20.6, 100.2, 50.2}, {10, 21, 101, 50}},  // edges 10.4|110.6 and 20.6|70.8
             {{-3.6, 0.5, 1.2, 0.4}, {-4, 1, 2, 0}},
         }) {
        EXPECT_EQ(x11::to_pixels(c.in), c.out) << c.in.x << "," << c.in.y;
    }

    EXPECT_FALSE(x11::largest({}));
    std::vector<x11::WindowInfo> tie{{1, {0, 0, 10, 20}}, {2, {5, 5, 20, 10}}, {3, {0, 0, 5, 5}}};
    EXPECT_EQ(x11::largest(tie)->id, 1u);
}

}  // namespace
