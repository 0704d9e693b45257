// labels: x11
// The app's one window under a private X display: its size, a close request
// only hides it, launching the app again shows it once more, its header-bar
// menu and Ctrl+Q quit, and it is drawn dark. Set QM_WINDOW_SHOT to a file
// path to keep a screenshot (PPM) of the window with its menu open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/assets.hpp"
#include "core/base/sqlite.hpp"
#include "tests/platform/private_display.hpp"
#include "tests/support/testenv.hpp"

// Last: Xlib defines macros such as Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace qm;

namespace {

using test::eventually;
using std::chrono::seconds;

// A whole app start (GTK, the web view, the page) may take long on a loaded
// or instrumented build; the limit only ends a wait that will never succeed.
constexpr seconds app_start{60};

struct App {
    pid_t pid = -1;
    App(const std::string& home, const std::string& bus) {
        pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
                unsetenv(v);
            // Its tmux calls go to a server of its own, never the user's.
            setenv("TMUX_TMPDIR", home.c_str(), 1);
            unsetenv("TMUX");
            unsetenv("TMUX_PANE");
            setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            unsetenv("QUILTMARK_IDLE_REAP_SECS");
            setenv("QM_UPDATE_HOST", "127.0.0.1:9", 1);  // its update check stays offline
            std::string prog = std::string(QM_BUNDLE_DIR) + "/Contents/MacOS/quiltmark";
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(prog.c_str(), prog.c_str(), nullptr);
            _exit(127);
        }
    }
    bool alive() const {
        int status;
        return waitpid(pid, &status, WNOHANG) == 0;
    }
    int wait() const {
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    ~App() {
        if (pid > 0 && alive()) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

class X {
public:
    X() : d_(XOpenDisplay(nullptr)) {
        // Windows of tests running beside this one come and go while we look
        // at them; a lookup of a window that just went only misses it.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~X() {
        if (d_) XCloseDisplay(d_);
    }
    Display* d() const { return d_; }

    struct Shot {
        int width = 0, height = 0;
        std::vector<unsigned char> rgb;
        unsigned char at(int px, int py, int c) const { return rgb[(size_t(py) * width + px) * 3 + c]; }
        bool dark(int px, int py) const { return at(px, py, 0) < 0x50 && at(px, py, 1) < 0x50 && at(px, py, 2) < 0x50; }
    };
    Shot shot(Window w) const {
        Shot s;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a)) return s;
        // From the screen, so the menu (a window of its own above ours) is in the picture.
        Window root = DefaultRootWindow(d_), child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(d_, w, root, 0, 0, &rx, &ry, &child);
        XImage* img = XGetImage(d_, root, rx, ry, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return s;
        s.width = a.width;
        s.height = a.height;
        s.rgb.reserve(size_t(a.width) * a.height * 3);
        for (int py = 0; py < a.height; ++py)
            for (int px = 0; px < a.width; ++px) {
                unsigned long p = XGetPixel(img, px, py);
                s.rgb.push_back((p >> 16) & 0xff);
                s.rgb.push_back((p >> 8) & 0xff);
                s.rgb.push_back(p & 0xff);
            }
        XDestroyImage(img);
        return s;
    }

    // The largest top-level window titled "quiltmark" that belongs to `pid`.
    Window find(pid_t pid) const {
        Window root = DefaultRootWindow(d_), parent, *kids = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (!XQueryTree(d_, root, &root, &parent, &kids, &n)) return 0;
        long best = 0;
        // GTK also makes a small hidden leader window with the same title.
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (title(kids[i]) != "quiltmark" || owner(kids[i]) != pid || !XGetWindowAttributes(d_, kids[i], &a))
                continue;
            if (long area = long(a.width) * a.height; area > best) {
                best = area;
                found = kids[i];
            }
        }
        if (kids) XFree(kids);
        return found;
    }
    bool viewable(Window w) const {
        XWindowAttributes a{};
        XSync(d_, False);
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }
    void close_request(Window w) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
    }

private:
    std::string title(Window w) const {
        char* name = nullptr;
        std::string out;
        if (XFetchName(d_, w, &name) && name) out = name;
        if (name) XFree(name);
        return out;
    }
    pid_t owner(Window w) const {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &n, &after, &data) == Success &&
            data && n == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }
    Display* d_;
};

// Each case: a display, a home of its own, and (when asked for) a session bus
// of its own, so the single-instance hand-over stays inside the case.
class AppWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
        ASSERT_TRUE(x.d());
    }

    std::string private_bus() {
        bus.emplace(home.path());
        return bus->address();
    }

    // The app's window once it is on screen (on the shared display, or `on`);
    // 0 when it never showed.
    static Window shown(const App& app, const X& on) {
        Window w = 0;
        return eventually([&] { return (w = on.find(app.pid)) != 0 && on.viewable(w); }, app_start) ? w : 0;
    }
    Window shown(const App& app) const { return shown(app, x); }

    // The workspaces the app's registry holds; -1 while it cannot be read.
    int64_t saved_workspaces() const {
        auto conn = db::Conn::open(home / "Library/Application Support/quiltmark/state.db");
        if (!conn) return -1;
        auto st = conn->prepare("SELECT COUNT(*) FROM workspaces");
        return st && st->step().value_or(false) ? st->i64(0).value_or(-1) : -1;
    }

    // Waits for the page's first registry save through the bridge, so the page is up and drawn.
    void wait_for_page() const {
        if (!assets::ui_built()) return;
        EXPECT_TRUE(eventually([&] { return saved_workspaces() > 0; }, app_start));
    }

    static bool exits_cleanly(App& app) {
        int status = -1;
        if (!eventually([&] { return waitpid(app.pid, &status, WNOHANG) == app.pid; }, seconds(30))) return false;
        app.pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    test::TempDir home{"qmh"};
    std::optional<test::SessionBus> bus;
    X x;
};

}  // namespace

TEST_F(AppWindow, CloseHidesAndALaunchShowsItAgain) {
    const std::string address = private_bus();
    ASSERT_FALSE(address.empty());
    App app(home.path(), address);
    Window w = shown(app);
    ASSERT_NE(w, 0u);

    // The 1280 x 800 page sits below the header bar, inside the toolkit's thin frame.
    XWindowAttributes a{};
    XGetWindowAttributes(x.d(), w, &a);
    EXPECT_GE(a.width, 1280);
    EXPECT_LE(a.width, 1300);
    EXPECT_GE(a.height, 800 + 30);
    EXPECT_LE(a.height, 800 + 80);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.d(), w, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 800);
    EXPECT_EQ(hints.min_height, 500);

    wait_for_page();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        x.close_request(w);
        ASSERT_TRUE(eventually([&] { return !x.viewable(w); }, app_start));
        EXPECT_TRUE(app.alive());
        // The same window, not a new one, is still there.
        EXPECT_EQ(x.find(app.pid), w);

        App again(home.path(), address);
        int status = again.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(eventually([&] { return x.viewable(w); }, app_start));
        EXPECT_TRUE(app.alive());
    }
}

TEST_F(AppWindow, WithoutASessionBusASecondStartShowsTheFirstAndEnds) {
    // No bus to hand the launch over on: the instance lock does it.
    const std::string no_bus = "unix:path=" + home.path() + "/no-bus";
    App app(home.path(), no_bus);
    Window w = shown(app);
    ASSERT_NE(w, 0u);
    x.close_request(w);
    ASSERT_TRUE(eventually([&] { return !x.viewable(w); }, app_start));

    App again(home.path(), no_bus);
    EXPECT_TRUE(exits_cleanly(again)) << "a second full app kept running, or failed";
    EXPECT_TRUE(eventually([&] { return x.viewable(w); }, app_start));
    EXPECT_TRUE(app.alive());
}

// The window draws without GL: no GL driver is loaded in the app (it costs
// tens of MiB where the GPU is emulated). The page's process runs its
// scripts without the JIT, and no other switch of the app's start-up reaches it.
TEST_F(AppWindow, NoGLDriverInTheAppAndThePageRunsWithoutTheJIT) {
    const std::string address = private_bus();
    ASSERT_FALSE(address.empty());
    App app(home.path(), address);
    ASSERT_NE(shown(app), 0u);
    wait_for_page();

    std::string maps = test::read_file("/proc/" + std::to_string(app.pid) + "/maps");
    ASSERT_FALSE(maps.empty());
    // The vendor libraries of the GL dispatchers, and the drivers they load.
    for (const char* driver : {"/libEGL_", "/libGLX_", "_dri.so"})
        EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is loaded in the app";

    std::string web;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat = test::read_file(e.path().string() + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != app.pid) continue;
        if (test::read_file(e.path().string() + "/comm").starts_with("WebKitWebProces"))
            web = test::read_file(e.path().string() + "/environ");
    }
    ASSERT_FALSE(web.empty()) << "no web process";
    std::vector<std::string> vars;
    for (size_t at = 0, end; at < web.size(); at = end + 1) {
        end = web.find('\0', at);
        if (end == std::string::npos) end = web.size();
        vars.push_back(web.substr(at, end - at));
    }
    auto has = [&](const std::string& prefix) {
        return std::any_of(vars.begin(), vars.end(), [&](const std::string& v) { return v.starts_with(prefix); });
    };
    EXPECT_TRUE(has("JSC_useJIT=0"));
    EXPECT_FALSE(has("GDK_GL="));
    EXPECT_FALSE(has("__EGL_VENDOR_LIBRARY_FILENAMES="));
}

// With no global menu bar and a close that only hides, the header bar's menu
// holds Quit; F10 opens it and Return picks its one item. Ctrl+Q quits too.
TEST_F(AppWindow, HeaderBarMenuAndCtrlQQuitAndTheLookIsDark) {
    const std::string address = private_bus();
    ASSERT_FALSE(address.empty());
    {
        App app(home.path(), address);
        Window w = shown(app);
        ASSERT_NE(w, 0u);
        wait_for_page();
        std::string id = std::to_string(w);
        // The toolkit's parts follow the dark page: the header bar, and the page below it once painted.
        X::Shot s;
        ASSERT_TRUE(eventually([&] {
            s = x.shot(w);
            return s.width > 0 && s.dark(s.width / 2, 12) && s.at(s.width / 2, s.height - 40, 1) < 0x20;
        }, seconds(30))) << "the window is not drawn dark";
        // The menu opens under its button at the bar's right end, above the page.
        test::sh("xdotool windowfocus --sync " + id + " key F10");
        auto menu_shown = [&] {
            s = x.shot(w);
            for (int py = 60; py < 110 && py < s.height; ++py)
                for (int px = std::max(0, s.width - 300); px < s.width - 12; ++px)
                    if (s.at(px, py, 1) > 0x28) return true;
            return false;
        };
        EXPECT_TRUE(eventually(menu_shown, seconds(20))) << "F10 did not open the menu";
        if (const char* keep = std::getenv("QM_WINDOW_SHOT")) {
            std::ofstream out(keep, std::ios::binary);
            out << "P6\n" << s.width << ' ' << s.height << "\n255\n";
            out.write(reinterpret_cast<const char*>(s.rgb.data()), std::streamsize(s.rgb.size()));
        }
        test::sh("xdotool windowfocus --sync " + id + " key Return");
        EXPECT_TRUE(exits_cleanly(app)) << "the menu's Quit did not end the app";
    }
    {
        App app(home.path(), address);
        Window w = shown(app);
        ASSERT_NE(w, 0u);
        // A key sent while the window is still being set up can be lost on a
        // busy machine: it is pressed again, a few seconds apart, until the
        // app ends. Nothing but Ctrl+Q ends it here.
        int status = -1;
        bool ended = eventually([&] {
            test::sh("xdotool windowfocus --sync " + std::to_string(w) + " key ctrl+q");
            return eventually([&] { return waitpid(app.pid, &status, WNOHANG) == app.pid; }, seconds(5));
        }, seconds(30));
        if (ended) app.pid = -1;
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Ctrl+Q did not end the app";
    }
}

// The page's own keys get through the window: the toolkit binds only Ctrl+Q
// and F10, so Ctrl+N (a new workspace, saved) and Ctrl+K (the palette, whose
// selected row is drawn in its own blue) reach the page's handlers. On a
// display of its own, so no test beside it moves the input focus meanwhile.
class AppKeys : public AppWindow {
protected:
    void SetUp() override {}  // the shared display is not used
};

TEST_F(AppKeys, CtrlNAndCtrlKReachThePage) {
    if (!assets::ui_built()) GTEST_SKIP() << "needs the built UI";
    test::PrivateDisplay display("1920x1080x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    X own;
    ASSERT_TRUE(own.d());
    const std::string address = private_bus();
    ASSERT_FALSE(address.empty());
    App app(home.path(), address);
    Window w = shown(app, own);
    ASSERT_NE(w, 0u);
    wait_for_page();
    const std::string id = std::to_string(w);
    ASSERT_EQ(saved_workspaces(), 1);
    test::sh("xdotool windowfocus --sync " + id + " key ctrl+n");
    EXPECT_TRUE(eventually([&] { return saved_workspaces() == 2; }, app_start)) << "Ctrl+N made no workspace";

    auto palette_shown = [&] {
        X::Shot s = own.shot(w);
        int run = 0;
        for (int py = 0; py < s.height; py += 4)
            for (int px = 0; px < s.width; ++px) {
                bool row = s.at(px, py, 0) == 0x1d && s.at(px, py, 1) == 0x27 && s.at(px, py, 2) == 0x35;
                run = row ? run + 1 : 0;
                if (run >= 200) return true;
            }
        return false;
    };
    ASSERT_FALSE(palette_shown());
    test::sh("xdotool windowfocus --sync " + id + " key ctrl+k");
    EXPECT_TRUE(eventually(palette_shown, app_start)) << "Ctrl+K opened no palette";
    test::sh("xdotool windowfocus --sync " + id + " key ctrl+k");
    EXPECT_TRUE(eventually([&] { return !palette_shown(); }, app_start)) << "Ctrl+K did not close the palette";
}
