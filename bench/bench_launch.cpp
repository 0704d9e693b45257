// Launch cost: a 4-pane and a 9-pane workspace launched into a warm private
// tmux server with no client, then killed, many times over. Prints the median
// wall time and the tmux processes each launch starts, beside the practical
// limit (every command of that launch sent by one tmux client, chained) and
// tmuxp loading the same layouts into the same server. Needs tmux; tmuxp is
// optional.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/state/launch_spec.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tmux/session_options.hpp"
#include "core/tmux/terminal.hpp"
#include "core/tmux/tmux.hpp"
#include "core/tmux/workspace_windows.hpp"

namespace {
std::atomic<int> tmux_starts{0};
// While set, the arguments of every tmux client after "-L <socket>".
std::atomic<bool> capturing{false};
std::vector<std::vector<std::string>> captured;
}

// Every child of this program goes through posix_spawn (the process runner);
// this definition takes precedence over libc's and counts the tmux clients.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) noexcept {
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "posix_spawn"));
    if (std::strcmp(path, qm::host::tmux_program) == 0) {
        ++tmux_starts;
        if (capturing) {
            std::vector<std::string> args;
            for (size_t i = 3; argv[0] && argv[1] && argv[2] && argv[i]; ++i) args.emplace_back(argv[i]);
            captured.push_back(std::move(args));
        }
    }
    return real(pid, path, actions, attr, argv, envp);
}

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int rounds = 15;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void tmux_quiet(std::vector<std::string> args) {
    (void)qm::proc::run(qm::tmux::tmux_cmd(std::move(args)));
}

qm::state::LaunchSpec spec(size_t panes) {
    qm::state::LaunchSpec s;
    s.session = "bench" + std::to_string(panes);
    s.name = "Bench " + std::to_string(panes);
    for (size_t i = 0; i < panes; ++i) s.panes.push_back(qm::state::PaneSpec{"cat", {}});
    s.layout = qm::state::Layout::tiled;
    return s;
}

struct Figures {
    double ms = 0;
    double starts = 0;
};

// No terminal windows: a launch's request for one is answered and dropped.
struct NoTerminal : qm::tmux::terminal::Control {
    qm::Status open_window(const std::string&) override { return {}; }
    qm::Result<std::string> open_split(const std::string&) override { return std::string("|"); }
    qm::Result<bool> focus_grid() override { return false; }
    qm::Result<bool> focus_pin() override { return false; }
    void close(const std::string&) override {}
} no_terminal;

// Every command one launch sent, as one client: the launch's own clients
// joined with ";", without the marks that tell where a chain stopped.
std::vector<std::string> one_client(const std::vector<std::vector<std::string>>& clients) {
    std::vector<std::string> all{"-L", qm::host::tmux_socket};
    for (const auto& c : clients) {
        std::vector<std::string> cmd;
        auto flush = [&] {
            bool mark = cmd.size() == 3 && cmd[0] == "display" && cmd[1] == "-p" && cmd[2] == "\x1eqm\x1f";
            if (!cmd.empty() && !mark) {
                if (all.size() > 2) all.emplace_back(";");
                all.insert(all.end(), cmd.begin(), cmd.end());
            }
            cmd.clear();
        };
        for (const auto& a : c) {
            if (a == ";")
                flush();
            else
                cmd.push_back(a);
        }
        flush();
    }
    return all;
}

// The practical limit: the same commands from one client.
Figures bench_chained(size_t panes) {
    auto s = spec(panes);
    captured.clear();
    capturing = true;
    auto r = qm::tmux::launch_workspace(s, no_terminal);
    capturing = false;
    if (!r) return {};
    tmux_quiet({"kill-window", "-t", qm::tmux::window_target(s.session)});
    auto c = qm::proc::cmd(qm::host::tmux_program, one_client(captured));
    c.env.emplace_back("LC_CTYPE", qm::host::tmux_locale);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        auto out = qm::proc::run(c);
        auto t1 = clock_type::now();
        auto made = qm::proc::run(qm::tmux::tmux_cmd({"list-panes", "-t", qm::tmux::window_target(s.session)}));
        size_t n = made && made->ok() ? static_cast<size_t>(std::count(made->out.begin(), made->out.end(), '\n')) : 0;
        if (!out || !out->ok() || n != panes) {
            std::fprintf(stderr, "the one chained client failed (%zu panes): %s\n", n, out ? out->err.c_str() : "");
            return {};
        }
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        tmux_quiet({"kill-window", "-t", qm::tmux::window_target(s.session)});
    }
    return {median(times), 1};
}

Figures bench_ours(size_t panes) {
    auto s = spec(panes);
    std::vector<double> times;
    int starts = 0;
    for (int i = 0; i < rounds; ++i) {
        int before = tmux_starts;
        auto t0 = clock_type::now();
        auto r = qm::tmux::launch_workspace(s, no_terminal);
        auto t1 = clock_type::now();
        starts = tmux_starts - before;
        if (!r) {
            std::fprintf(stderr, "launch failed: %s\n", r.error().c_str());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        tmux_quiet({"kill-window", "-t", qm::tmux::window_target(s.session)});
    }
    return {median(times), static_cast<double>(starts)};
}

std::string tmuxp_yaml(const std::string& dir, size_t panes) {
    std::string path = dir + "/bench" + std::to_string(panes) + ".yaml";
    std::ofstream f(path);
    f << "session_name: tmuxp" << panes << "\nwindows:\n  - window_name: bench\n    layout: tiled\n    panes:\n";
    for (size_t i = 0; i < panes; ++i) f << "      - cat\n";
    return path;
}

// tmuxp finds tmux on PATH; a counting wrapper in front of it tells how many
// clients one load starts (a separate, untimed run).
Figures bench_tmuxp(const std::string& tmuxp, const std::string& dir, size_t panes) {
    std::string yaml = tmuxp_yaml(dir, panes);
    std::string session = "tmuxp" + std::to_string(panes);
    auto load = qm::proc::cmd(tmuxp, {"load", "-L", qm::host::tmux_socket, "-d", "-y", yaml});
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        auto r = qm::proc::run(load);
        auto t1 = clock_type::now();
        if (!r || !r->ok()) {
            std::fprintf(stderr, "tmuxp failed: %s\n", r ? r->err.c_str() : r.error().c_str());
            return {};
        }
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        tmux_quiet({"kill-session", "-t", "=" + session});
    }

    std::string wrap_dir = dir + "/wrap";
    std::filesystem::create_directories(wrap_dir);
    std::string count_file = dir + "/count";
    {
        std::ofstream w(wrap_dir + "/tmux");
        w << "#!/bin/sh\necho >> '" << count_file << "'\nexec " << qm::host::tmux_program << " \"$@\"\n";
    }
    std::filesystem::permissions(wrap_dir + "/tmux", std::filesystem::perms(0755));
    std::filesystem::remove(count_file);
    auto counted = load;
    counted.env.emplace_back("PATH", wrap_dir + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    (void)qm::proc::run(counted);
    tmux_quiet({"kill-session", "-t", "=" + session});
    std::ifstream c(count_file);
    int lines = 0;
    for (std::string l; std::getline(c, l);) ++lines;
    return {median(times), static_cast<double>(lines)};
}

}  // namespace

int main() {
    qm::proc::ignore_sigpipe();
    char tmpl[] = "/tmp/qmbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");

    // Warm server: the session, its idle window and options are in place.
    auto warm = spec(1);
    warm.session = "warm";
    if (auto r = qm::tmux::launch_workspace(warm, no_terminal); !r) {
        std::fprintf(stderr, "warm-up failed: %s\n", r.error().c_str());
        return 1;
    }
    tmux_quiet({"kill-window", "-t", qm::tmux::window_target("warm")});

    auto tmuxp = qm::proc::find_program("tmuxp");
    std::printf("launch into a warm server, no client, median of %d\n", rounds);
    std::printf("%-7s %10s %10s %12s %10s %10s %11s %8s\n", "panes", "ours ms", "ours tmux", "1 client ms",
                "ours/1", "tmuxp ms", "tmuxp tmux", "tmuxp/ours");
    for (size_t panes : {4u, 9u}) {
        Figures ours = bench_ours(panes);
        Figures chained = bench_chained(panes);
        Figures theirs = tmuxp ? bench_tmuxp(*tmuxp, dir, panes) : Figures{};
        std::printf("%-7zu %10.1f %10.0f %12.1f %10.2f %10.1f %11.0f %8.2f\n", panes, ours.ms, ours.starts, chained.ms,
                    chained.ms > 0 ? ours.ms / chained.ms : 0.0, theirs.ms, theirs.starts,
                    ours.ms > 0 && theirs.ms > 0 ? theirs.ms / ours.ms : 0.0);
    }
    int before = tmux_starts;
    auto t0 = clock_type::now();
    // As a launch applies them: the pin and the windows read, then one chain.
    auto listed = qm::tmux::tmux_v({"list-windows", "-a", "-F", "#{session_name}:#{window_index}"});
    (void)qm::tmux::run_steps(qm::tmux::session_option_steps(
        qm::tmux::pin_window(), listed ? qm::nonblank_lines(*listed) : std::vector<std::string>{}));
    auto t1 = clock_type::now();
    std::printf("of which the session options (applied at every launch): %.1f ms, %d tmux\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(), tmux_starts - before);
    if (!tmuxp) std::printf("(tmuxp not found: no comparison)\n");

    tmux_quiet({"kill-server"});
    std::filesystem::remove_all(dir);
    return 0;
}
