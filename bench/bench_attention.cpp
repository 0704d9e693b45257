// The board poll: the waiting list and the window maps of 40 agent panes in 8
// workspace windows, with 40 attention state files, on a private tmux server.
// Prints the median of many calls, how many tmux processes one call starts,
// and the ratio to one tmux client round trip: the maps' own list-panes -a
// (what one listing of the board cost before it asked for all in one), and a
// bare list-panes -a of the pane ids.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/attention/grid.hpp"
#include "core/base/process.hpp"
#include "core/attention/queue.hpp"
#include "core/state/registry.hpp"
#include "core/state/state.hpp"
#include "core/tmux/tmux.hpp"

using namespace qm;
namespace fs = std::filesystem;

namespace {

// Eight windows of five panes give the 40 panes the set-up checks for and the state files below
// index into; runs is the sample count for each of the three timings.
constexpr int windows = 8;
constexpr int panes_per_window = 5;
constexpr int runs = 60;

// Any failure in set-up or timing ends the whole bench at once with status 1, the message prefixed
// by the program's name.
void die(const std::string& what) {
    std::fprintf(stderr, "bench_attention: %s\n", what.c_str());
    std::exit(1);
}

// Answers tmux's output for these arguments, or ends the bench with tmux_v's error text.
std::string run_tmux(const std::vector<std::string>& args) {
    auto r = tmux::tmux_v(args);
    if (!r) die(r.error());
    return *r;
}

// Takes its vector by value, so sorting leaves the caller's order alone; with an even count it
// answers the upper middle: 60 samples give index 30, the 31st smallest.
double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Creates the parent folders first, so the asking, unsent and progress folders under the state
// folder exist before the file opens.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

int main() {
    proc::ignore_sigpipe();
    // mkdtemp fills in the X's in place, so tmpl then names the new folder; with HOME and
    // TMUX_TMPDIR pointed there and TMUX unset, tmux starts its own server in this folder.
    char tmpl[] = "/tmp/qmbench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    fs::path root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("TMUX_TMPDIR", root.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    fs::path state_dir = root / "state";
    ::setenv("QM_ATTENTION_STATE", state_dir.c_str(), 1);
    ::unsetenv("QM_ATTENTION_TMUX");
    ::unsetenv("QM_ATTENTION_SOCKET");

    // A fresh database in the private root, migrated so the workspace saves below have their
    // tables.
    auto db = state::DbPool::open((root / "state.db").string());
    if (!db) die(db.error());
    if (auto r = (*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); }); !r) die(r.error());

    // The session opens on an idle window, so each workspace window below is added beside it;
    // re-tiling after each split keeps room for the next one.
    run_tmux({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "240", "-y", "60", "sleep 3600"});
    for (int w = 0; w < windows; ++w) {
        std::string name = "ws-" + std::to_string(w);
        run_tmux({"new-window", "-d", "-t", "=quiltmark:", "-n", name, "sleep 3600"});
        for (int p = 1; p < panes_per_window; ++p) {
            run_tmux({"split-window", "-d", "-t", "=quiltmark:=" + name, "sleep 3600"});
            run_tmux({"select-layout", "-t", "=quiltmark:=" + name, "tiled"});
        }
        // Each window is saved as a workspace whose session is the window's name, laid out as one
        // row of five.
        state::Workspace ws;
        ws.id = "id-" + std::to_string(w);
        ws.name = "Workspace " + std::to_string(w);
        ws.session = name;
        ws.rows = 1;
        ws.cols = panes_per_window;
        if (auto r = state::registry::save_one(**db, ws); !r) die(r.error());
    }
    std::vector<std::string> panes;
    {
        // Each line reads "window_name pane_id"; only ws- windows count, so the idle pane drops
        // out: "ws-3 %17" keeps "%17".
        std::string ids = run_tmux({"list-panes", "-a", "-F", "#{window_name} #{pane_id}"});
        size_t a = 0, b;
        while ((b = ids.find('\n', a)) != std::string::npos) {
            std::string line = ids.substr(a, b - a);
            a = b + 1;
            if (line.rfind("ws-", 0) == 0) panes.push_back(line.substr(line.find(' ') + 1));
        }
    }
    if (panes.size() != windows * panes_per_window) die("expected 40 panes");

    // 40 state files: the log, 13 questions, 6 unsent replies, 20 progress files.
    int64_t now = attention::queue::now_secs();
    // Entries step back 30 s each; i 0–12 are input, 13–18 unsent and 19 stop, e.g. i=13 logs
    // now−390 as unsent; only input and unsent panes get a file beside the log.
    std::string log;
    for (size_t i = 0; i < 20; ++i) {
        const char* kind = i < 13 ? "input" : i < 19 ? "unsent" : "stop";
        log += std::to_string(now - 30 * static_cast<int64_t>(i)) + "\t" + panes[i] + "\t" + kind + "\n";
        std::string id = attention::queue::file_id(panes[i]);
        if (i < 13) write(state_dir / "asking" / id, "Shall I run the migration on table " + std::to_string(i) + "?\n");
        else if (i < 19) write(state_dir / "unsent" / id, "1\t" + panes[i] + "\tyes, go ahead\n");
    }
    write(state_dir / "queue", log);
    for (size_t i = 20; i < 40; ++i)
        write(state_dir / "progress" / (attention::queue::file_id(panes[i]) + ".json"),
              "{\"ts\":" + std::to_string(now - 5) +
                  ",\"tool\":\"Edit\",\"detail\":\"src/module.rs\",\"cwd\":\"/work/api\",\"todos\":{\"total\":4,"
                  "\"done\":2,\"doing\":\"Write the tests\",\"items\":[{\"content\":\"Read\",\"status\":\"completed\"},"
                  "{\"content\":\"Plan\",\"status\":\"completed\"},{\"content\":\"Write the tests\",\"status\":"
                  "\"in_progress\"},{\"content\":\"Ship\",\"status\":\"pending\"}]}}\n");

    // Count the tmux processes of one call through counting wrappers.
    fs::path count = root / "count";
    // The wrapper appends one line per tmux start, then runs the real tmux with the same
    // arguments, so the count file's newlines give the tmux processes of one board call.
    fs::path wrapper = root / "tmux-count";
    write(wrapper, "#!/bin/sh\necho x >> '" + count.string() + "'\nexec " + host::tmux_program + " \"$@\"\n");
    // owner_all includes execute, which the shell script needs to run in place of tmux.
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("QM_ATTENTION_TMUX", wrapper.c_str(), 1);
    tmux::set_program_override(wrapper.string());
    auto first = attention::board(**db);
    if (!first) die(first.error());
    ::unsetenv("QM_ATTENTION_TMUX");
    // Both overrides are cleared before timing, so the timed calls start tmux directly and the
    // wrapper's shell adds nothing to them.
    tmux::set_program_override("");
    std::ifstream cf(count);
    int calls = static_cast<int>(std::count(std::istreambuf_iterator<char>(cf), std::istreambuf_iterator<char>(), '\n'));

    // Interleaved, so a load change on the machine weighs on all three alike.
    auto timed = [](auto&& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    // One tmux client process; a failed run or a non-zero exit ends the bench.
    auto client = [](const std::vector<std::string>& args) {
        auto r = proc::run(tmux::tmux_cmd(args));
        if (!r || !r->ok()) die("list-panes -a failed");
    };
    const std::vector<std::string> maps_listing{"list-panes", "-a", "-f", std::string(attention::grid_filter), "-F",
                                                std::string(attention::grid_format)};
    const std::vector<std::string> bare_listing{"list-panes", "-a", "-F", "#{pane_id}"};
    std::vector<double> ms, maps_ms, bare_ms;
    size_t rows = 0, maps = 0;
    // Board, maps' listing and bare listing take turns within each run, so all three see the same
    // machine load.
    for (int i = 0; i < runs; ++i) {
        ms.push_back(timed([&] {
            auto b = attention::board(**db);
            if (!b) die(b.error());
            // Overwritten on each run: the printed counts are the last call's.
            rows = b->rows.size();
            maps = b->windows.size();
        }));
        maps_ms.push_back(timed([&] { client(maps_listing); }));
        bare_ms.push_back(timed([&] { client(bare_listing); }));
    }
    double maps_median = median(maps_ms), bare_median = median(bare_ms);
    // Sorted here so front and back give the minimum and maximum printed below; median sorts its
    // own copy again.
    std::sort(ms.begin(), ms.end());
    double board_median = median(ms);
    std::printf("attention_board: %zu rows, %zu windows, %d tmux processes per call\n", rows, maps, calls);
    std::printf("attention_board: median %.2f ms, min %.2f ms, max %.2f ms over %d calls\n", board_median,
                ms.front(), ms.back(), runs);
    std::printf("one tmux client, the maps' list-panes -a: median %.2f ms; bare list-panes -a: median %.2f ms\n",
                maps_median, bare_median);
    std::printf("attention_board / one tmux client: %.2fx (maps' listing), %.2fx (bare listing)\n",
                board_median / maps_median, board_median / bare_median);

    (void)tmux::tmux_v({"kill-server"});
    // Removes the private root: the database, the state files, the wrapper and its count.
    fs::remove_all(root);
    return 0;
}
