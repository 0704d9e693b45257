// The set-up preview's costs: the line diff of two 3,000-line files (the
// largest pair still diffed), and the preview of a whole plan over a home
// folder that holds every configuration file the installer shares with the
// user (read through the real disk probe, each file changed, with links,
// folders, launch agents and builds beside them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/json.hpp"
#include "core/install/diff.hpp"
#include "core/install/model.hpp"
#include "core/install/views.hpp"

using namespace qm;
using namespace qm::install;

namespace {

std::string text_lines(int n, int seed) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "setting_" + std::to_string(i) + " = \"value " + std::to_string((i * 7 + seed) % 97) + "\"\n";
    return out;
}

// Two files of 3,000 lines that differ in every tenth line.
void BM_line_diff_3000(benchmark::State& state) {
    std::string a = text_lines(3000, 0);
    std::string b;
    int i = 0;
    for (size_t pos = 0; pos < a.size(); ++i) {
        size_t nl = a.find('\n', pos);
        std::string line = a.substr(pos, nl - pos);
        b += (i % 10 == 3 ? line + " # changed" : line) + "\n";
        pos = nl + 1;
    }
    for (auto _ : state) {
        auto rows = line_diff_rows(a, b);
        if (rows.size() != 600) state.SkipWithError("unexpected diff");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_line_diff_3000)->Unit(benchmark::kMillisecond);

struct Home {
    std::string dir;
    Plan plan;

    void put(const std::string& rel, const std::string& text) {
        auto p = std::filesystem::path(dir) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    Home() {
        char tmpl[] = "/tmp/qmbench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        struct Shared {
            const char* rel;
            Undo undo;
            int lines;
        } shared[] = {
            {".claude/settings.json", Undo::ClaudeSettings, 400}, {".codex/hooks.json", Undo::CodexHooks, 200},
            {".codex/config.toml", Undo::CodexToml, 150},         {".claude.json", Undo::ClaudeJson, 2000},
            {".config/ghostty/config", Undo::Ghostty, 120},       {".zprofile", Undo::LoginRc, 60},
        };
        for (const auto& s : shared) put(s.rel, text_lines(s.lines, 1));
        put(".local/bin/tmux", "a user's file in the way");

        Planner p([](const std::string& path) { return install_io::read_entry(path); },
                  {Component::Notify, Component::Tick, Component::Mcp, Component::Completions});
        p.symlink(dir + "/.local/bin/qm", "/Applications/Quiltmark.app/Contents/Resources/qm", "qm on the path");
        p.mkdirs(dir + "/.claude/scripts");
        for (int i = 0; i < 19; ++i)
            p.write(dir + "/.claude/scripts/shim-" + std::to_string(i) + ".sh", "#!/bin/sh\nexec qm\n", 0755,
                    Undo::Owned, "forwarding shim");
        p.symlink(dir + "/.local/bin/tmux", dir + "/.local/bin/qm-tmux", "tmux shim");
        for (const auto& s : shared)
            p.write(dir + "/" + s.rel, text_lines(s.lines, 1) + text_lines(12, 5), std::nullopt, s.undo, "shared");
        p.write(dir + "/Library/LaunchAgents/com.quiltmark.attention-tick.plist", text_lines(30, 2), std::nullopt,
                Undo::Owned, "tick");
        p.plan.changes.push_back(Change{dir + "/Library/LaunchAgents/com.quiltmark.attention-tick.plist",
                                        op::Launchd{"com.quiltmark.attention-tick"}, Entry::missing(), "tick",
                                        Undo::Owned});
        p.mkdirs(dir + "/Library/Application Support/quiltmark");
        for (const char* app : {"QuiltmarkNotify", "QuiltmarkPill"})
            p.plan.changes.push_back(Change{dir + "/Library/Application Support/quiltmark/" + app + ".app",
                                            op::Build{app, "/src"}, Entry::missing(), "build", Undo::Owned});
        plan = std::move(p.plan);
    }
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The views, the fingerprint and the compact JSON of the preview reply.
void BM_preview_whole_plan(benchmark::State& state) {
    static Home home;
    for (auto _ : state) {
        SetupPreview pv;
        pv.components = component_views(home.plan.components, {});
        pv.plan = plan_view(home.plan, home.dir);
        auto text = json::dump(to_json(pv));
        benchmark::DoNotOptimize(text);
    }
    state.counters["changes"] = static_cast<double>(home.plan.changes.size());
}
BENCHMARK(BM_preview_whole_plan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
