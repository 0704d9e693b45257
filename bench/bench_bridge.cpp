// Two figures for the desktop app:
//  1. one bridge round trip of list_workspaces with 500 saved workspaces, as
//     the web view's handler does it without the view: the call's JSON text
//     parsed, dispatched, the answer encoded and wrapped for the page;
//  2. the app's memory once its page has loaded: resident set of the app
//     process plus its web process (needs X; starts its own Xvfb when DISPLAY
//     is unset).
#include <algorithm>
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
    if (!registry::import(**db, list)) std::abort();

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

bool has_saved_workspace(const std::string& home) {
    std::string path = home + "/Library/Application Support/quiltmark/state.db";
    auto conn = db::Conn::open(path);
    if (!conn) return false;
    auto st = conn->prepare("SELECT COUNT(*) FROM workspaces");
    return st && st->step().value_or(false) && st->i64(0).value_or(0) > 0;
}

void app_memory(const char* self) {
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
    pid_t app = fork();
    if (app == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        freopen("/dev/null", "w", stderr);
        // A private session bus that ends with the app.
        execlp("dbus-run-session", "dbus-run-session", "--", program.c_str(), nullptr);
        _exit(127);
    }
    // (Linux cuts process names to 15 characters: "WebKitWebProces".)
    // Loaded: the page's first save reached the database (or 20 s went by
    // when this build's page saves nothing), then a moment to settle.
    auto end = Clock::now() + std::chrono::seconds(20);
    bool loaded = false;
    while (Clock::now() < end && !(loaded = has_saved_workspace(home)))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The app runs under dbus-run-session: find it among its children.
    pid_t session = app;
    for (pid_t c : children(session))
        if (comm(c) == "quiltmark") app = c;
    long app_kb = rss_kb(app), web_kb = 0, other_kb = 0;
    long app_pss = pss_kb(app), web_pss = 0;
    for (pid_t c : children(app)) {
        if (comm(c).find("WebProces") != std::string::npos) {
            web_kb += rss_kb(c);
            web_pss += pss_kb(c);
        } else {
            other_kb += rss_kb(c);
        }
    }
    std::printf("app memory after start-up (%s): app %.1f MiB + web process %.1f MiB = %.1f MiB"
                " (other helpers %.1f MiB)\n",
                loaded ? "page loaded and saved" : "page never saved", app_kb / 1024.0, web_kb / 1024.0,
                (app_kb + web_kb) / 1024.0, other_kb / 1024.0);
    std::printf("  proportional set: app %.1f MiB + web process %.1f MiB = %.1f MiB\n", app_pss / 1024.0,
                web_pss / 1024.0, (app_pss + web_pss) / 1024.0);
    kill(app, SIGTERM);
    waitpid(session, nullptr, 0);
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
