/*
 * Watches the main tmux session's reap candidates once per period and kills any window whose
 * content hash has stayed the same for at least the configured limit. `run_blocking` reads the
 * limit through `idle_secs`, then calls `tick` with the wall clock. `tick` keeps one `Sample` per
 * window in `State`, and restarts a window's clock whenever its hash changes or it becomes active
 * or opted out. `log_reap` reports each kill to standard error and appends it to the reaper log in
 * the app's data directory.
 */
#include "core/workspace/reaper.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/sqlite.hpp"
#include "core/state/state.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "core/tmux/workspace_windows.hpp"

namespace qm::workspace::reaper {

namespace {

constexpr const char* prefix = "quiltmark reaper: ";

void say(const std::string& line) {
    std::string l = prefix + line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

// Gives the seconds as hours with one decimal, e.g. 5400 gives "1.5".
std::string hours(uint64_t secs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(secs) / 3600.0);
    return buf;
}

}  // namespace

uint64_t idle_secs() {
    const char* raw = std::getenv(limit_var);
    // A variable that is unset or not valid UTF-8 counts as off, the same as 0.
    if (!raw || !is_valid_utf8(raw)) return 0;
    // Surrounding whitespace is trimmed first, so " 3600 " gives 3600.
    if (auto v = parse_int<uint64_t>(trim(raw))) return *v;
    say(std::string(limit_var) + "=" + debug_quote(raw) + " is not a number; using " + std::to_string(fallback_secs) +
        "s");
    return fallback_secs;
}

void log_reap(std::string_view window, uint64_t panes, uint64_t rss_mb, uint64_t idle) {
    std::string line = std::to_string(static_cast<uint64_t>(db::unix_now())) + " reaped workspace=" +
                       std::string(window) + " panes=" + std::to_string(panes) + " rss_mb=" + std::to_string(rss_mb) +
                       " idle_hours=" + hours(idle) + "\n";
    // Only the standard error copy carries the prefix; the file gets the bare line.
    std::string err = prefix + line;
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::string path = files::join(state::app_data_dir(), log_name);
    // Never through a link planted in its place, and never waiting on a FIFO.
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) return;
    struct stat st{};
    // Anything but a regular file under the log's name, such as a FIFO or a device, is left
    // unwritten.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    (void)files::write_all(fd.fd, line);  // the log is best effort
}

void tick(State& state, uint64_t now) {
    auto candidates = tmux::reap_candidates();
    // Forgets windows that are no longer candidates, so a window that returns under the same name
    // starts a fresh idle clock.
    std::erase_if(state.samples, [&](const auto& kv) {
        for (const auto& c : candidates)
            if (c.name == kv.first) return false;
        return true;
    });
    for (const auto& c : candidates) {
        // Dropping the sample means an active or opted-out window is measured from scratch once it
        // is eligible again.
        if (c.active || c.no_reap) {
            state.samples.erase(c.name);
            continue;
        }
        auto hash = tmux::window_content_hash(c.name);
        // With no hash this tick, the old sample is kept as it was.
        if (!hash) continue;
        auto it = state.samples.find(c.name);
        // A new window or a changed screen restarts the clock at `now`.
        if (it == state.samples.end() || it->second.hash != *hash) {
            state.samples.insert_or_assign(c.name, Sample{*hash, now});
            continue;
        }
        // E.g. since 1000 and now 4700 give 3700 s, which reaches a limit of 3600; a clock that
        // went back gives 0 rather than wrapping.
        uint64_t idle = now >= it->second.since ? now - it->second.since : 0;
        if (idle < state.limit) continue;
        // Pane count and memory are read before the kill, while the window still exists.
        uint64_t panes = tmux::window_pane_count(c.name);
        uint64_t mb = tmux::window_rss_mb(c.name);
        // tmux's message ends in a line break of its own; the report stays one line.
        if (auto s = tmux::kill_window_inner(c.name); s)
            log_reap(c.name, panes, mb, idle);
        else
            say("failed to reap " + c.name + ": " + std::string(trim(s.error())));
        // The sample is erased on success and on failure alike, so a window that failed to die
        // must stay unchanged for a full limit again before the next try.
        state.samples.erase(c.name);
    }
}

void run_blocking() {
    State state;
    state.limit = idle_secs();
    if (state.limit == 0) {
        if (!std::getenv(limit_var))
            say(std::string("disabled (default; set ") + limit_var + "=<secs> to enable)");
        else
            say(std::string("disabled (") + limit_var + "=0)");
        return;
    }
    say("watching for workspaces idle > " + hours(state.limit) + "h");
    for (;;) {
        // The sleep comes first, so the first look happens one period after start.
        std::this_thread::sleep_for(std::chrono::seconds(period_secs));
        tick(state, static_cast<uint64_t>(db::unix_now()));
    }
}

}  // namespace qm::workspace::reaper
