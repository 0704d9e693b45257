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

#include "core/base/host.hpp"
#include "core/base/json.hpp"
#include "core/install/diff.hpp"
#include "core/install/entry.hpp"
#include "core/install/model.hpp"
#include "core/install/uninstall.hpp"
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

        Planner p([](const std::string& path) { return install::io::read_entry(path); },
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

// The whole set-up preview as the settings tab asks for it: every component,
// planned by the real planner from the bundle's shipped sources over a home
// holding the same configuration files, its probes included.
// A JSON object of n user keys, one a line.
std::string json_lines(int n) {
    std::string out = "{\n";
    for (int i = 0; i < n; ++i)
        out += "  \"user_key_" + std::to_string(i) + "\": \"value " + std::to_string(i % 97) + "\"" +
               (i + 1 < n ? ",\n" : "\n");
    return out + "}\n";
}

void BM_setup_preview(benchmark::State& state) {
    static struct RealHome {
        std::string dir;
        RealHome() {
            char tmpl[] = "/tmp/qmbench-XXXXXX";
            if (!::mkdtemp(tmpl)) std::abort();
            dir = tmpl;
            auto put = [&](const std::string& rel, const std::string& text) {
                auto p = std::filesystem::path(dir) / rel;
                std::filesystem::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary) << text;
            };
            put(".claude/settings.json", json_lines(400));
            put(".codex/hooks.json", json_lines(200));
            put(".codex/config.toml", text_lines(150, 1));
            put(".claude.json", json_lines(2000));
            put(".config/ghostty/config", text_lines(120, 1));
            put(".zprofile", "export EDITOR=vi\n" + std::string(60, '#') + "\n");
            std::filesystem::create_directories(dir + "/Applications/Ghostty.app");
        }
        ~RealHome() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } home;
    const std::string resources = std::string(QM_BUILD_DIR) + "/quiltmark.app/Contents/Resources";
    install::io::Ctx ctx{home.dir, "/bin/zsh", resources + "/scripts", home.dir + "/Applications",
                        resources + "/qm", "/nonexistent/launchctl", "/usr/bin:/bin"};
    auto all = install::io::parse_components({"all"});
    size_t changes = 0;
    for (auto _ : state) {
        auto pv = install::io::setup_preview(ctx, *all);
        if (pv.error) {
            state.SkipWithError(pv.error->c_str());
            break;
        }
        if (pv.plan)
            changes = pv.plan->created.size() + pv.plan->changed.size() + pv.plan->links.size() +
                      pv.plan->dirs.size() + pv.plan->services.size() + pv.plan->builds.size();
        benchmark::DoNotOptimize(pv);
    }
    state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_setup_preview)->Unit(benchmark::kMillisecond);

// Resident memory from /proc/self/status: "VmRSS" now, "VmHWM" the high-water mark.
double status_mb(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1e3;  // kB
    return 0;
}

// Starts the high-water mark afresh at the current resident size, so the
// peak counts the preview and not the making of the test file.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What a large-file case took above the resident size at its start: the
// peak, and with `held` what stays after it.
struct Peak {
    double before = 0;
    void start() {
        before = status_mb("VmRSS");
        reset_peak();
    }
    void report(benchmark::State& state, size_t file_bytes, bool held) const {
        state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
        state.counters["peak_MB"] = status_mb("VmHWM") - before;
        if (held) state.counters["held_MB"] = status_mb("VmRSS") - before;
    }
};

// The same preview over a large ~/.claude/settings.json (a user's settings
// grown by a tool that stores history in it), of state.range(0) MB. Each size
// runs in a process of its own (--benchmark_filter), or the first one's pages
// count in the next one's figures. peak_MB is the resident high-water mark
// during the previews, held_MB what the process holds once they are gone,
// both above what it held before.
void BM_setup_preview_large_settings(benchmark::State& state) {
    const size_t want = static_cast<size_t>(state.range(0)) * 1'000'000;
    struct BigHome {
        std::string dir;
        size_t size = 0;
        explicit BigHome(size_t want) {
            char tmpl[] = "/tmp/qmbench-XXXXXX";
            if (!::mkdtemp(tmpl)) std::abort();
            dir = tmpl;
            std::filesystem::create_directories(dir + "/.claude");
            std::filesystem::create_directories(dir + "/Applications/Ghostty.app");
            // A history array of small records: the shape that grows.
            std::ofstream out(dir + "/.claude/settings.json", std::ios::binary);
            std::string head = "{\n  \"model\": \"opus\",\n  \"history\": [\n";
            out << head;
            size = head.size();
            for (int i = 0; size < want; ++i) {
                std::string rec = "    {\"display\": \"prompt number " + std::to_string(i) +
                                  " asked in a pane\", \"project\": \"/Users/u/src/p" + std::to_string(i % 300) +
                                  "\", \"at\": " + std::to_string(1700000000 + i) + "},\n";
                out << rec;
                size += rec.size();
            }
            std::string tail = "    {}\n  ]\n}\n";
            out << tail;
            size += tail.size();
        }
        ~BigHome() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } home(want);
    const std::string resources = std::string(QM_BUILD_DIR) + "/quiltmark.app/Contents/Resources";
    install::io::Ctx ctx{home.dir, "/bin/zsh", resources + "/scripts", home.dir + "/Applications",
                        resources + "/qm", "/nonexistent/launchctl", "/usr/bin:/bin"};
    auto all = install::io::parse_components({"all"});
    Peak peak;
    peak.start();
    for (auto _ : state) {
        auto pv = install::io::setup_preview(ctx, *all);
        if (pv.error) {
            state.SkipWithError(pv.error->c_str());
            break;
        }
        benchmark::DoNotOptimize(pv);
    }
    peak.report(state, home.size, true);
}
BENCHMARK(BM_setup_preview_large_settings)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// A home whose login rc (~/.profile, or ~/.bash_profile on macOS) is a large
// file of a user's lines without qm's PATH line, for a bash user: the text
// editors' share of a set-up. Sizes and figures as above.
struct BigProfile {
    std::string dir;
    size_t size = 0;
    install::io::Ctx ctx;
    explicit BigProfile(size_t want) {
        char tmpl[] = "/tmp/qmbench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        std::filesystem::create_directories(dir + "/Applications/Ghostty.app");
        std::ofstream out(dir + (host::is_macos ? "/.bash_profile" : "/.profile"), std::ios::binary);
        for (int i = 0; size < want; ++i) {
            std::string rec = "# tool " + std::to_string(i) + "\nexport TOOL_" + std::to_string(i) +
                              "_HOME=\"$HOME/opt/tool-" + std::to_string(i % 300) + "\"\nalias t" +
                              std::to_string(i) + "='tool --verbose'\n";
            out << rec;
            size += rec.size();
        }
        const std::string resources = std::string(QM_BUILD_DIR) + "/quiltmark.app/Contents/Resources";
        ctx = {dir, "/bin/bash", resources + "/scripts", dir + "/Applications", resources + "/qm",
               "/nonexistent/launchctl", "/usr/bin:/bin"};
    }
    ~BigProfile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_setup_preview_large_profile(benchmark::State& state) {
    BigProfile home(static_cast<size_t>(state.range(0)) * 1'000'000);
    Peak peak;
    peak.start();
    for (auto _ : state) {
        auto pv = install::io::setup_preview(home.ctx, {});
        if (pv.error) {
            state.SkipWithError(pv.error->c_str());
            break;
        }
        benchmark::DoNotOptimize(pv);
    }
    peak.report(state, home.size, true);
}
BENCHMARK(BM_setup_preview_large_profile)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// The install that follows that preview (prepared afresh, applied), timed alone.
void BM_setup_install_large_profile(benchmark::State& state) {
    BigProfile home(static_cast<size_t>(state.range(0)) * 1'000'000);
    Peak peak;
    for (auto _ : state) {
        state.PauseTiming();
        auto pv = install::io::setup_preview(home.ctx, {});
        if (!pv.plan) {
            state.SkipWithError("no plan");
            break;
        }
        peak.start();
        state.ResumeTiming();
        auto done = install::io::setup_install(home.ctx, {}, pv.plan->fingerprint);
        if (done.result != install::io::InstallOutcome::Variant::Installed) {
            state.SkipWithError("not installed");
            break;
        }
        benchmark::DoNotOptimize(done);
    }
    peak.report(state, home.size, false);
}
BENCHMARK(BM_setup_install_large_profile)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

// The uninstall of that install: the rc's PATH lines taken out again.
void BM_uninstall_large_profile(benchmark::State& state) {
    BigProfile home(static_cast<size_t>(state.range(0)) * 1'000'000);
    Peak peak;
    for (auto _ : state) {
        state.PauseTiming();
        auto pv = install::io::setup_preview(home.ctx, {});
        if (!pv.plan ||
            install::io::setup_install(home.ctx, {}, pv.plan->fingerprint).result !=
                install::io::InstallOutcome::Variant::Installed) {
            state.SkipWithError("not installed");
            break;
        }
        auto svc = install::io::services(install::launchd::Launchctl::from_ctx(home.ctx), home.dir);
        peak.start();
        state.ResumeTiming();
        auto out = install::uninstall_apply(home.dir, svc);
        if (!out.ok) {
            state.SkipWithError("uninstall failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    peak.report(state, home.size, false);
}
BENCHMARK(BM_uninstall_large_profile)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
