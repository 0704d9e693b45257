// Two figures for the desktop app:
//  1. one bridge round trip of list_workspaces with 500 saved workspaces, as
//     the web view's handler does it without the view: the call's JSON text
//     parsed, dispatched, the answer encoded and wrapped for the page;
//  2. the app's memory as a user runs it: under a window manager (openbox)
//     with a session bus and eight saved workspaces, once the workspaces tab
//     has painted, and again after a minute of clicking between the agents
//     and settings tabs (the page polling all along): the proportional set of
//     the app, its web process and its network process (a page shared with
//     other processes split among them), and all their pages each counted
//     once (needs X; starts its own Xvfb when DISPLAY is unset).
#include <algorithm>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/surface.hpp"
#include "core/state/registry.hpp"
#include "core/state/state.hpp"
#include "platform/bridge.hpp"
#include "bench/sample_workspaces.hpp"

using namespace qm;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string temp_dir(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    return t;
}

void bridge_round_trip() {
    std::string home = temp_dir("qmbench");
    setenv("HOME", home.c_str(), 1);
    auto db = state::DbPool::open(home + "/state.db");
    if (!db || !(*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); })) std::abort();
    auto list = bench::sample_workspaces(500);
    if (!state::registry::import(**db, list)) std::abort();

    surface::Surface s;
    s.ctx.db = *db;
    const std::string call_text = R"({"cmd":"list_workspaces","args":{}})";
    size_t bytes = 0;
    auto once = [&] {
        auto call = json::parse(call_text);
        std::string out;
        surface::Responder r("list_workspaces", [&](surface::Answer a) { out = bridge::envelope(a); });
        surface::dispatch(s, (*call)["cmd"].get<std::string>(), (*call)["args"], r);
        bytes = out.size();
    };
    for (int i = 0; i < 20; ++i) once();
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        once();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::error_code ec;
    std::printf("bridge round trip, list_workspaces x500: median %.3f ms, p90 %.3f ms, answer %zu bytes\n",
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], bytes);
    fsys::remove_all(home, ec);
}

// A field in kB from a /proc file ("VmRSS:" in status, "Pss:" in smaps_rollup).
long proc_kb(pid_t pid, const char* file, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    size_t n = std::char_traits<char>::length(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return 0;
}
long rss_kb(pid_t pid) { return proc_kb(pid, "status", "VmRSS:"); }
// Shared pages counted once across the processes that map them.
long pss_kb(pid_t pid) { return proc_kb(pid, "smaps_rollup", "Pss:"); }

// The physical pages the processes hold, each counted once however many of
// them map it. Unlike the proportional set it does not move with whatever else
// runs on the machine (a library page another program maps too counts in
// part there). Only a privileged reader sees page frame numbers: 0 otherwise.
long distinct_resident_kb(const std::vector<pid_t>& pids) {
    constexpr uint64_t present = 1ull << 63, frame_mask = (1ull << 55) - 1;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<uint64_t> frames, entries(1 << 16);
    for (pid_t pid : pids) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0) continue;
        std::string line;
        while (std::getline(maps, line)) {
            unsigned long lo = 0, hi = 0;
            char perms[5] = {};
            // Reserved address space (no access) holds no pages.
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || std::string(perms) == "---p") continue;
            for (unsigned long at = lo / page; at < hi / page;) {
                size_t n = std::min<size_t>(entries.size(), hi / page - at);
                ssize_t got = pread(pagemap, entries.data(), n * 8, off_t(at) * 8);
                if (got <= 0) break;
                for (size_t i = 0; i < size_t(got) / 8; ++i)
                    if ((entries[i] & present) && (entries[i] & frame_mask)) frames.push_back(entries[i] & frame_mask);
                at += size_t(got) / 8;
            }
        }
        close(pagemap);
    }
    std::sort(frames.begin(), frames.end());
    return long(std::unique(frames.begin(), frames.end()) - frames.begin()) * (page / 1024);
}

std::string comm(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

std::vector<pid_t> children(pid_t parent) {
    std::vector<pid_t> out;
    for (auto& e : fsys::directory_iterator("/proc")) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream f(e.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(f)), {});
        auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid);
    }
    return out;
}

// Saved workspaces, as a user who has set a few up has them, so the
// workspaces tab has a list to paint.
void seed_workspaces(const std::string& home, int count) {
    std::string dir = home + "/Library/Application Support/quiltmark";
    fsys::create_directories(dir);
    auto db = state::DbPool::open(dir + "/state.db");
    if (!db || !(*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); })) std::abort();
    if (!state::registry::import(**db, bench::sample_workspaces(count))) std::abort();
}

// One shell command's standard output.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// A small window manager, as on a user's desktop: it reparents and places the
// window and publishes the desktop's properties the toolkit and WebKit read.
pid_t start_window_manager(const std::string& home) {
    pid_t wm = fork();
    if (wm == 0) {
        setenv("HOME", home.c_str(), 1);
        freopen("/dev/null", "w", stderr);
        freopen("/dev/null", "w", stdout);
        execlp("openbox", "openbox", "--sm-disable", nullptr);
        _exit(127);
    }
    // Managing: it names its check window on the root.
    for (int i = 0; i < 100; ++i) {
        if (output_of("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos)
            return wm;
        int status;
        if (waitpid(wm, &status, WNOHANG) == wm) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("no window manager (openbox did not start): figures are for a bare display\n");
    return -1;
}

void app_memory(const char* self) {
    std::fflush(nullptr);  // the children below must not write our buffered lines again
    pid_t xvfb = -1;
    if (!std::getenv("DISPLAY")) {
        for (int n = 90; n < 120; ++n) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (fsys::exists(lock)) continue;
            std::string disp = ":" + std::to_string(n);
            xvfb = fork();
            if (xvfb == 0) {
                freopen("/dev/null", "w", stderr);
                execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
                _exit(127);
            }
            setenv("DISPLAY", disp.c_str(), 1);
            for (int i = 0; i < 50 && !fsys::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        }
    }
    fsys::path program = fsys::canonical(self).parent_path().parent_path() / "quiltmark.app/Contents/MacOS/quiltmark";
    std::string home = temp_dir("qmbench");
    seed_workspaces(home, 8);
    pid_t wm = start_window_manager(home);
    pid_t app = fork();
    if (app == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("TMUX_TMPDIR", home.c_str(), 1);
        unsetenv("TMUX");
        setenv("QM_UPDATE_HOST", "127.0.0.1:9", 1);  // the update check stays offline
        setenv("NO_AT_BRIDGE", "1", 1);
        // The session's services (the accessibility registry) talk on both.
        freopen("/dev/null", "w", stderr);
        freopen("/dev/null", "w", stdout);
        // A private session bus that ends with the app.
        execlp("dbus-run-session", "dbus-run-session", "--", program.c_str(), nullptr);
        _exit(127);
    }
    // (Linux cuts process names to 15 characters: "WebKitWebProces".)
    // The window is ours once the app shows it: GTK's hidden leader window
    // has the same title and comes first.
    std::string window;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end && window.empty();) {
        std::string ids = output_of("xdotool search --onlyvisible --name '^quiltmark$' 2>/dev/null");
        while (!ids.empty() && ids.back() == '\n') ids.pop_back();
        window = ids.substr(ids.rfind('\n') == std::string::npos ? 0 : ids.rfind('\n') + 1);
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The page's first load and polls, then a moment to settle.
    std::this_thread::sleep_for(std::chrono::seconds(4));

    // The app runs under dbus-run-session: find it among its children.
    pid_t session = app;
    for (pid_t c : children(session))
        if (comm(c) == "quiltmark") app = c;
    auto report = [&](const char* when) {
        long app_pss = pss_kb(app), web_pss = 0, net_pss = 0, other_pss = 0;
        std::vector<pid_t> ours{app};
        for (pid_t c : children(app)) {
            std::string name = comm(c);
            if (name.find("WebProces") != std::string::npos) web_pss += pss_kb(c);
            else if (name.find("Network") != std::string::npos) net_pss += pss_kb(c);
            else other_pss += pss_kb(c);
            ours.push_back(c);
        }
        std::printf("app memory %s%s, proportional set: app %.1f + web process %.1f + network process %.1f"
                    " = %.1f MiB (other children %.1f MiB; app resident %.1f MiB",
                    when, wm > 0 ? "" : " (no window manager)", app_pss / 1024.0, web_pss / 1024.0,
                    net_pss / 1024.0, (app_pss + web_pss + net_pss) / 1024.0, other_pss / 1024.0,
                    rss_kb(app) / 1024.0);
        if (long once = distinct_resident_kb(ours)) std::printf("; all their pages, each once: %.1f MiB", once / 1024.0);
        std::printf(")\n");
        std::fflush(stdout);
    };
    // The tabs' places in the page's first row, from the window's corner.
    constexpr int agents_x = 151, workspaces_x = 283, settings_x = 363, tabs_y = 75;
    auto click = [&](int x) {
        std::string c = "xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                        std::to_string(tabs_y) + " click 1 >/dev/null 2>&1";
        return std::system(c.c_str()) == 0;
    };
    if (window.empty()) {
        report("after start-up (its window never showed)");
    } else {
        click(workspaces_x);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        report("after start-up, the workspaces tab painted");
        // A minute of use: the agents and settings tabs in turn, the page
        // polling all along.
        auto until = Clock::now() + std::chrono::seconds(60);
        for (int i = 0; Clock::now() < until; ++i) {
            if (!click(i % 2 ? settings_x : agents_x)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        report("after a minute of the agents and settings tabs");
    }
    kill(app, SIGTERM);
    waitpid(session, nullptr, 0);
    if (wm > 0) {
        kill(wm, SIGTERM);
        waitpid(wm, nullptr, 0);
    }
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    std::error_code ec;
    fsys::remove_all(home, ec);
}

}  // namespace

int main(int, char** argv) {
    bridge_round_trip();
    app_memory(argv[0]);
}
