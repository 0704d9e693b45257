// The registry poll the user interface makes every 2 s: listing 500 saved
// workspaces, and turning such a reply into JSON and back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/registry.hpp"
#include "core/state.hpp"

using namespace qm;

namespace {

constexpr int count = 500;

std::vector<Workspace> sample() {
    const char* agents[] = {"claude", "codex", "gemini", "bash"};
    std::vector<Workspace> out;
    for (int i = 0; i < count; ++i) {
        Workspace w;
        w.id = "ws-" + std::to_string(i);
        w.name = "Project number " + std::to_string(i);
        w.session = "proj-" + std::to_string(i);
        w.rows = 1 + i % 3;
        w.cols = 2;
        w.layout = static_cast<Layout::Kind>(i % 3);
        if (i % 2) w.cwd = "/Users/someone/code/project-" + std::to_string(i);
        w.preflight = i % 5 != 0;
        for (int p = 0; p < w.rows * w.cols; ++p) w.panes.push_back(PaneConfig{agents[(i + p) % 4]});
        out.push_back(std::move(w));
    }
    return out;
}

struct Fixture {
    std::string dir;
    state::Db db;

    Fixture() {
        char tmpl[] = "/tmp/qmbench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        auto opened = state::DbPool::open(dir + "/state.db");
        if (!opened) std::abort();
        db = *opened;
        if (!db->with_conn([](db::Conn& c) { return state::run_migrations(c); })) std::abort();
        auto saved = registry::save_all(*db, sample());
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            std::abort();
        }
    }
    ~Fixture() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_list_workspaces(benchmark::State& state) {
    static Fixture f;
    for (auto _ : state) {
        auto l = registry::list(*f.db);
        if (!l || l->size() != count) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(l);
    }
}

void BM_encode_reply(benchmark::State& state) {
    auto list = sample();
    for (auto _ : state) {
        json::Json arr = json::Json::array();
        for (const auto& w : list) arr.push_back(to_json(w));
        std::string text = json::dump(arr);
        benchmark::DoNotOptimize(text);
    }
}

void BM_decode_reply(benchmark::State& state) {
    json::Json arr = json::Json::array();
    for (const auto& w : sample()) arr.push_back(to_json(w));
    const std::string text = json::dump(arr);
    for (auto _ : state) {
        auto v = json::parse(text);
        auto back = json::read_vec<Workspace>(*v, [](const json::Json& x) { return Workspace::from_json(x); });
        if (!back || back->size() != count) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(back);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_list_workspaces)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_encode_reply)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_reply)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
