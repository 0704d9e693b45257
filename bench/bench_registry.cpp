// The registry poll the user interface makes every 2 s: listing 500 saved
// workspaces, and turning such a reply into JSON and back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/state/registry.hpp"
#include "core/state/state.hpp"
#include "bench/sample_workspaces.hpp"

using namespace qm;

namespace {

// Both checks compare against this: sample() builds exactly this many workspaces, so a correct
// import followed by a listing must give back 500.
constexpr int count = 500;

std::vector<state::Workspace> sample() { return bench::sample_workspaces(count); }

// A temporary folder holding a migrated database that already stores the sample workspaces; any
// failing step aborts the process, so no benchmark runs against a partly built store.
struct Fixture {
    std::string dir;
    state::Db db;

    Fixture() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qmbench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        auto opened = state::DbPool::open(dir + "/state.db");
        if (!opened) std::abort();
        db = *opened;
        // Migrations run before the import so that the import writes into the current schema.
        if (!db->with_conn([](db::Conn& c) { return state::run_migrations(c); })) std::abort();
        auto saved = state::registry::import(*db, sample());
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            std::abort();
        }
    }
    ~Fixture() {
        // The handle is released before the folder goes, so state.db is closed when it is removed;
        // errors from the removal are ignored.
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_list_workspaces(benchmark::State& state) {
    // Static, so it is built once on the first call and shared by all nine repetitions, which
    // keeps setup out of the timings; it is destroyed at exit.
    static Fixture f;
    for (auto _ : state) {
        auto l = state::registry::list(*f.db);
        // A failed or short listing marks the run as errored rather than timing a wrong result.
        if (!l || l->size() != count) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(l);
    }
}

void BM_encode_reply(benchmark::State& state) {
    // Built outside the loop, so only the JSON building and the dump are timed.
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
    // Encoded once; each iteration times the parse plus the decoding back into workspaces.
    const std::string text = json::dump(arr);
    for (auto _ : state) {
        auto v = json::parse(text);
        auto back = json::read_vec<state::Workspace>(*v, [](const json::Json& x) { return state::Workspace::from_json(x); });
        if (!back || back->size() != count) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(back);
    }
    // The reply's size is reported beside the time, so the cost can be read per byte.
    state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

// Nine repetitions each, with only the mean, median and spread reported.
BENCHMARK(BM_list_workspaces)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_encode_reply)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_reply)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
