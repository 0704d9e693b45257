// labels: x11 slow
#include <gtest/gtest.h>

// Before Xlib, whose Status macro would rename the result type.
#include "core/base/process.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "platform/x11_windows.hpp"
#include "tests/platform/private_display.hpp"
#include "tests/support/testenv.hpp"
#include "tests/support/x11_windows.hpp"

using namespace qm;
using test::eventually;

namespace {

const std::string pill_program = std::string(QM_BUNDLE_DIR) + "/Contents/Helpers/QuiltmarkPill.app/Contents/MacOS/QuiltmarkPill";
const std::string fake_qm = std::string(QM_TEST_FIXTURES) + "/bin/fake-qm-pill";

struct Rgb8 {
    int r, g, b;
};
// The accents as 8-bit sRGB.
Rgb8 rgb8(double r, double g, double b) {
    return {static_cast<int>(r * 255), static_cast<int>(g * 255), static_cast<int>(b * 255)};
}
const Rgb8 amber = rgb8(0.91, 0.64, 0.23), green = rgb8(0.29, 0.87, 0.50), red = rgb8(0.94, 0.35, 0.33);

bool near(Rgb8 a, Rgb8 b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }

// A picture of part of the screen, as the X server has it.
class Shot {
public:
    Shot(Display* dpy, const x11::Rect& r) : w_(static_cast<int>(r.width)), h_(static_cast<int>(r.height)) {
        img_ = XGetImage(dpy, DefaultRootWindow(dpy), static_cast<int>(r.x), static_cast<int>(r.y), w_, h_, AllPlanes,
                         ZPixmap);
    }
    ~Shot() {
        if (img_) XDestroyImage(img_);
    }
    bool ok() const { return img_ != nullptr; }
    Rgb8 at(int x, int y) const {
        unsigned long p = XGetPixel(img_, x, y);
        return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
    }
    // Dark pixels in a box: what the glyph's black ink leaves on the badge.
    std::vector<bool> ink(int x0, int y0, int n) const {
        std::vector<bool> v;
        for (int y = y0; y < y0 + n; ++y)
            for (int x = x0; x < x0 + n; ++x) {
                Rgb8 c = at(x, y);
                v.push_back(c.r + c.g + c.b < 200);
            }
        return v;
    }
    void save_png(const std::string& path) const {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w_, h_);
        auto* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x)
                reinterpret_cast<uint32_t*>(data + y * stride)[x] = static_cast<uint32_t>(XGetPixel(img_, x, y));
        cairo_surface_mark_dirty(s);
        cairo_surface_write_to_png(s, path.c_str());
        cairo_surface_destroy(s);
    }

private:
    int w_, h_;
    XImage* img_ = nullptr;
};

class PillX11 : public ::testing::Test {
protected:
    test::TempDir home{"qmh"};
    test::ScopedEnv env;
    test::PrivateDisplay display;
    std::string state = home / "state";
    std::string log = home / "qm.log";
    Display* dpy = nullptr;

    void SetUp() override {
        ASSERT_FALSE(display.name().empty());
        std::filesystem::create_directories(state);
        env.set("HOME", home.path());
        env.set("QM_ATTENTION_STATE", state);
        env.set("QM_ATTENTION_QM", fake_qm);
        env.set("QM_FAKE_LOG", log);
        env.set("NO_AT_BRIDGE", "1");
        dpy = XOpenDisplay(display.name().c_str());
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }
    void queue(const std::string& line) {
        test::write_file(state + "/queue.tmp", line + "\n");
        std::filesystem::rename(state + "/queue.tmp", state + "/queue");
    }
    std::optional<x11::Rect> pill() {
        auto w = test::windows_of_class(dpy, "QuiltmarkPill");
        if (w.empty()) return std::nullopt;
        return w.front().frame;
    }
    // Where the pill rests, once its slide-in is over.
    std::optional<x11::Rect> pill_at_rest(double top) {
        std::optional<x11::Rect> r;
        eventually([&] { return (r = pill()) && r->y == top; });
        return r;
    }
    // Where the pill rests with this line after a hide: it slides in afresh, at its own size.
    std::optional<x11::Rect> shown_afresh(const std::string& line) {
        queue("");
        eventually([&] { return !pill(); });
        queue(line);
        return pill_at_rest(108);
    }
    // Runs the pill to its end; answers its exit status.
    static int run_to_end(std::vector<std::string> args = {}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>(pill_program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(pill_program.c_str(), argv.data());
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

}  // namespace

TEST_F(PillX11, AppearsOverTheTerminalWhenTheQueueChangesAndJumpsOnAClick) {
    test::Child term("xterm", "-geometry", "80x24+600+300");
    std::optional<x11::Rect> term_rect;
    ASSERT_TRUE(eventually([&] {
        auto t = x11::terminal_windows(dpy);
        if (!t.empty()) term_rect = t.front().frame;
        return term_rect.has_value();
    }));

    test::Child pill_proc(pill_program.c_str());
    // Nothing waits: no pill, and the tool was asked.
    ASSERT_TRUE(eventually([&] { return test::read_file(log) == "attention pill\n"; }));
    EXPECT_FALSE(pill());

    queue("input\t1\tapi\t%4\tShould the importer keep the vendor SKU?");
    auto r = pill_at_rest(108);
    ASSERT_TRUE(r);
    // Centred over the terminal (within rounding), 108 below the top of the screen.
    EXPECT_NEAR(r->mid_x(), term_rect->mid_x(), 1);
    EXPECT_GE(r->width, 430 + 8 + 15 + 34 + 12 + 22);

    {
        Shot s(dpy, *r);
        ASSERT_TRUE(s.ok());
        s.save_png(home / "pill-input.png");
        int mid = static_cast<int>(r->height / 2);
        EXPECT_TRUE(near(s.at(3, mid), amber));               // the accent bar
        EXPECT_TRUE(near(s.at(8 + 15 + 3, mid), amber));      // the badge's left edge
        auto ink = s.ink(8 + 15 + 7, mid - 10, 20);
        EXPECT_GT(std::count(ink.begin(), ink.end(), true), 20);   // the glyph on the badge
    }

    // A new entry while shown: resized in place, new colours and glyph.
    queue("done\t3\tweb\t%7");
    std::optional<x11::Rect> r2;
    ASSERT_TRUE(eventually([&] {
        r2 = pill();
        if (!r2 || r2->width >= r->width) return false;
        Shot s(dpy, *r2);
        return s.ok() && near(s.at(3, static_cast<int>(r2->height / 2)), green);
    }));
    EXPECT_EQ(r2->y + r2->height, r->y + r->height);   // the bottom edge stays put
    Shot done(dpy, *r2);
    done.save_png(home / "pill-done.png");

    // A click anywhere on it goes to the pane on display.
    auto x = std::to_string(static_cast<int>(r2->mid_x())), y = std::to_string(static_cast<int>(r2->mid_y()));
    test::sh("xdotool mousemove " + x + " " + y + " click 1");
    ASSERT_TRUE(eventually([&] { return test::read_file(log).find("attention door goto %7\n") != std::string::npos; }));

    // The queue empties: the pill goes.
    queue("");
    ASSERT_TRUE(eventually([&] { return !pill(); }));
}

TEST_F(PillX11, UnsentEntryOnTheScreenWithoutATerminal) {
    queue("unsent\t5\tdocs\t%2");
    test::Child pill_proc(pill_program.c_str());
    auto r = pill_at_rest(108);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->mid_x(), 640, 1);   // centred on the 1280-wide screen
    Shot s(dpy, *r);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(near(s.at(3, static_cast<int>(r->height / 2)), red));
}

TEST_F(PillX11, SettingsMoveOrHideThePill) {
    test::write_file(state + "/pill-config", "inset=20\n");
    queue("input\t1\tapi\t%4");
    test::Child pill_proc(pill_program.c_str());
    ASSERT_TRUE(pill_at_rest(20));
    test::write_file(state + "/pill-config", "show=0\n");
    queue("input\t2\tapi\t%4");   // the queue event makes it look again
    ASSERT_TRUE(eventually([&] { return !pill(); }));
}

TEST_F(PillX11, OnlyOnePillPerStateFolder) {
    queue("input\t1\tapi\t%4");
    test::Child first(pill_program.c_str());
    ASSERT_TRUE(pill_at_rest(108));
    EXPECT_EQ(run_to_end(), 0);
    env.set("QM_ATTENTION_STATE", home / "missing");
    EXPECT_EQ(run_to_end(), 0);
}

TEST_F(PillX11, HelpPrintsTheUsageAndExits) {
    queue("input\t1\tapi\t%4");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--demo", "--help"}}) {
        proc::Cmd cmd = proc::cmd(pill_program, args);
        cmd.timeout = std::chrono::seconds(20);  // a pill that started would run until ended
        auto out = proc::run(cmd);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->ok()) << args.back() << " " << out->err;
        EXPECT_TRUE(out->out.starts_with("usage: QuiltmarkPill ")) << out->out;
        EXPECT_EQ(out->err, "");
    }
    EXPECT_FALSE(pill());
    EXPECT_EQ(test::read_file(log), "");  // the tool is not run
}

TEST_F(PillX11, DemoShowsTheCannedEntryAndEnds) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(pill_program.c_str(), pill_program.c_str(), "--demo", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto r = pill_at_rest(108);
    ASSERT_TRUE(r);
    Shot s(dpy, *r);
    EXPECT_TRUE(near(s.at(3, static_cast<int>(r->height / 2)), amber));
    EXPECT_EQ(test::read_file(log), "");   // the tool is not run
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(PillX11, UnderACompositorTheCornersCarryTheGlow) {
    test::Child compositor("xcompmgr", "-n");
    Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(dpy, cm) != 0; }));
    queue("input\t1\tapi\t%4");
    test::Child pill_proc(pill_program.c_str());
    auto r = pill_at_rest(108);
    ASSERT_TRUE(r);
    // Outside the rounded shape: the amber glow over what lies below, red well above blue.
    ASSERT_TRUE(eventually([&] {
        Shot s(dpy, *r);
        Rgb8 c = s.at(1, 1);
        return s.ok() && c.r > c.b + 20;
    }));
}

TEST_F(PillX11, AQuestionIsThreeLinesAtMostIn430) {
    test::Child pill_proc(pill_program.c_str());
    auto size_for = [&](const std::string& line) { return shown_afresh(line); };
    std::string words;
    for (int i = 0; i < 400; ++i) words += "word ";
    auto none = size_for("input\t1\tapi\t%4");
    ASSERT_TRUE(none);
    auto one = size_for("input\t1\tapi\t%4\tYes?");
    auto long1 = size_for("input\t1\tapi\t%4\t" + words.substr(0, 1000));
    auto long2 = size_for("input\t1\tapi\t%4\t" + words);
    ASSERT_TRUE(one && long1 && long2);
    EXPECT_LT(none->height, one->height);                 // an empty question has no line
    EXPECT_EQ(one->width, 8 + 15 + 34 + 12 + 430 + 22);    // the question's frame is exactly 430 wide
    EXPECT_EQ(long1->width, one->width);
    EXPECT_GT(long1->height, one->height);
    EXPECT_EQ(long2->height, long1->height);               // no more than three lines
}

TEST_F(PillX11, ALabelIsOneLineAtMostIn430) {
    test::Child pill_proc(pill_program.c_str());
    auto plain = shown_afresh("input\t1\tapi\t%4");
    ASSERT_TRUE(plain);
    std::string lines = "a";
    for (int i = 0; i < 20000; ++i) lines += "\na";
    struct Case {
        const char* what;
        std::string label;
    };
    const Case cases[] = {
        {"a very long label", std::string(60000, 'x')},
        {"a label of many lines", lines},
    };
    for (const auto& c : cases) {
        auto r = shown_afresh("input\t1\t" + c.label + "\t%4");
        ASSERT_TRUE(r) << c.what;
        // One line, cut to the question's width.
        EXPECT_EQ(r->height, plain->height) << c.what;
        EXPECT_EQ(r->width, 8 + 15 + 34 + 12 + 430 + 22) << c.what;
    }
}

TEST_F(PillX11, DirectionControlsInAnAgentsTextReorderNothing) {
    test::Child pill_proc(pill_program.c_str());
    // The pixels of the pill's text column (clear of the rounded corners) once
    // it has come to rest with this label and question: the same in a run of
    // shots, as the last move of the slide-in may still be being redrawn.
    auto drawn = [&](const std::string& label, const std::string& question) {
        queue("");
        eventually([&] { return !pill(); });
        queue("input\t1\t" + label + "\t%4\t" + question);
        auto r = pill_at_rest(108);
        std::vector<unsigned long> now, before;
        int same = 0;
        EXPECT_TRUE(r && eventually([&] {
            before = std::move(now);
            now.clear();
            Shot s(dpy, *r);
            if (!s.ok()) return false;
            for (int y = 14; y < static_cast<int>(r->height) - 14; ++y)
                for (int x = 8 + 15 + 34 + 12; x < static_cast<int>(r->width) - 22; ++x) {
                    Rgb8 c = s.at(x, y);
                    now.push_back(static_cast<unsigned long>(c.r) << 16 | c.g << 8 | c.b);
                }
            same = now == before ? same + 1 : 0;
            return same == 10;
        }));
        return now;
    };
    const std::string rlo = "\u202E", lri = "\u2066", pdi = "\u2069";
    auto plain = drawn("api-txt.exe", "Run exe.txt now?");
    ASSERT_FALSE(plain.empty());
    // The comparison sees an order: the reversed words draw otherwise.
    EXPECT_NE(drawn("api-exe.txt", "Run txt.exe now?"), plain);
    // An override, or an isolate, in the label or the question changes nothing.
    EXPECT_EQ(drawn("api-" + rlo + "txt.exe", "Run " + rlo + "exe.txt now?"), plain);
    EXPECT_EQ(drawn(lri + "api-txt.exe" + pdi, "Run exe.txt" + rlo + " now?"), plain);
}
