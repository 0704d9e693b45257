// The pill at rest and at work, on a private Xvfb with a stand-in qm tool:
// CPU time over 60 s with an entry on display (the 5 s refresh runs the tool),
// resident memory, and the time from a queue change on disk to the new colour
// on screen (the 0.15 s debounce included), and until the fade to it is over.
// Prints the figures.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x11_windows.hpp"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

constexpr int idle_secs = 60;
// Rounds alternate direction starting from amber; an even count ends with amber showing again.
constexpr int rounds = 30;

void die(const std::string& what) {
    std::fprintf(stderr, "bench_pill: %s\n", what.c_str());
    std::exit(1);
}

// Writes a sibling .tmp and renames it over the target, so a reader of the queue sees either the
// old file or the new one whole.
void write(const fs::path& p, const std::string& text) {
    fs::path tmp = p.string() + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, p);
}

// The child runs execvp, which searches PATH, and exits 127 if exec fails; the parent gets the pid
// without any check.
pid_t start(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

// With -displayfd Xvfb picks a free display number and writes it, ending in a newline, to the
// given descriptor: "1\n" becomes ":1". If exec fails the pipe closes empty and the bench dies.
std::string xvfb(pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string n;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') n += c;
    ::close(fds[0]);
    if (n.empty()) die("Xvfb did not start");
    return ":" + n;
}

// utime + stime of the process itself, and of its reaped children, in seconds.
std::pair<double, double> cpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'; + 2 skips ") " to land on the state field.
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::vector<std::string> v{std::istream_iterator<std::string>(in), {}};
    double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Fields 14-17 of stat; `v` starts at field 3.
    return {(std::stod(v[11]) + std::stod(v[12])) / hz, (std::stod(v[13]) + std::stod(v[14])) / hz};
}

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

struct Px {
    int r, g, b;
};
// Samples one root-window pixel 3 px inside the left edge of the first QuiltmarkPill window at
// half its height, which is what is actually on screen, and splits it as 0xRRGGBB.
std::optional<Px> accent_pixel(Display* dpy) {
    auto w = qm::test::windows_of_class(dpy, "QuiltmarkPill");
    if (w.empty()) return std::nullopt;
    const auto& f = w.front().frame;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), static_cast<int>(f.x) + 3,
                            static_cast<int>(f.y + f.height / 2), 1, 1, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return Px{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}
bool is(std::optional<Px> p, Px want) {
    // Allows ±1 per channel; an absent window or failed read never matches any colour.
    return p && std::abs(p->r - want.r) <= 1 && std::abs(p->g - want.g) <= 1 && std::abs(p->b - want.b) <= 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path self = fs::canonical("/proc/self/exe");
    fs::path pill = self.parent_path().parent_path() /
                    "quiltmark.app/Contents/Helpers/QuiltmarkPill.app/Contents/MacOS/QuiltmarkPill";
    // An optional first argument replaces the bundled pill path.
    if (argc > 1) pill = argv[1];
    if (!fs::exists(pill)) die("no " + pill.string());

    char tmpl[] = "/tmp/qmbpXXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    fs::path state = home / "state";
    fs::create_directories(state);
    fs::path qm = home / "qm";
    std::ofstream(qm) << "#!/bin/sh\n[ \"$1 $2\" = \"attention pill\" ] && cat \"$QM_ATTENTION_STATE/queue\"\nexit 0\n";
    fs::permissions(qm, fs::perms::owner_all);

    pid_t xpid = -1;
    std::string display = xvfb(xpid);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QM_ATTENTION_STATE", state.c_str(), 1);
    ::setenv("QM_ATTENTION_QM", qm.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) die("cannot open " + display);

    // Wide enough that both kinds draw the same width: the bar stays put.
    const std::string label = "a-label-wider-than-either-status-line";
    // Tab-separated queue lines that differ only in their first field.
    const std::string input = "input\t1\t" + label + "\t%4\n", done = "done\t1\t" + label + "\t%4\n";
    const Px amber{232, 163, 58}, green{73, 221, 127};
    write(state / "queue", input);
    pid_t pid = start({pill.string()});
    auto until = clk::now() + std::chrono::seconds(10);
    while (!is(accent_pixel(dpy), amber) && clk::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!is(accent_pixel(dpy), amber)) die("the pill did not show");
    // One more second passes before CPU sampling so the start-up does not count as idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Over 60 s the 5 s refresh runs the tool about 12 times, which shows up in the children's
    // time.
    auto [own0, kids0] = cpu(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
    auto [own1, kids1] = cpu(pid);
    long rss = rss_kib(pid);

    // First repaint: the bar leaves the old colour; settled: the fade to the new one is over.
    std::vector<double> first, settled;
    auto since = [](clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); };
    for (int i = 0; i < rounds; ++i) {
        // Round 0 goes from input to done (amber to green), since the queue written before start
        // shows input.
        bool to_done = i % 2 == 0;
        Px was = to_done ? amber : green, want = to_done ? green : amber;
        auto t0 = clk::now();
        write(state / "queue", to_done ? done : input);
        // Polls every 0.5 ms; each wait gives up after 5 s counted from the write.
        while (is(accent_pixel(dpy), was)) {
            if (clk::now() - t0 > std::chrono::seconds(5)) die("no repaint after a queue change");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        first.push_back(since(t0));
        while (!is(accent_pixel(dpy), want)) {
            if (clk::now() - t0 > std::chrono::seconds(5)) die("the new colour never settled");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        settled.push_back(since(t0));
        // A 300 ms pause keeps the next write from landing inside this change's debounce or fade.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Sorted, so index size / 2 is the median and back() the maximum.
    std::sort(first.begin(), first.end());
    std::sort(settled.begin(), settled.end());

    // CPU share = seconds × 100 / idle_secs: for example 0.06 s over 60 s prints 0.100 %.
    std::printf("idle CPU over %d s, entry on display: pill %.3f %% (%.3f s), with the tool it runs %.3f %% (%.3f s)\n",
                idle_secs, 100 * (own1 - own0) / idle_secs, own1 - own0,
                100 * (own1 - own0 + kids1 - kids0) / idle_secs, own1 - own0 + kids1 - kids0);
    std::printf("resident memory: %.1f MiB\n", static_cast<double>(rss) / 1024);
    std::printf("queue change on disk to pill repainted (%d changes, 0.15 s debounce included): median %.1f ms, "
                "max %.1f ms; new colours settled after the 0.18 s fade: median %.1f ms, max %.1f ms\n",
                rounds, first[first.size() / 2], first.back(), settled[settled.size() / 2], settled.back());

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    XCloseDisplay(dpy);
    ::kill(xpid, SIGTERM);
    ::waitpid(xpid, nullptr, 0);
    fs::remove_all(home);
    return 0;
}
