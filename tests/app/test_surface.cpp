// labels: unit threads
// The command table and the dispatcher: names and threads, argument reading
// with its exact texts, one answer per call, and the thread model.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/pool.hpp"
#include "app/surface.hpp"

using namespace qm;
using surface::Answer;
using surface::Runs;
using json::Json;

namespace {

// Dispatches one call and waits for its answer.
Answer call(const surface::Surface& s, const std::string& cmd, const std::string& args_json) {
    // The promise is held by a shared_ptr so the responder's callback, which may run on another
    // thread after dispatch returns, keeps it alive; fut.get() then blocks until the one answer
    // arrives.
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    surface::Responder r(cmd, [done](Answer a) { done->set_value(std::move(a)); });
    // dispatch returns false when no row has this name, and the helper answers with not_found's
    // error itself so fut.get() does not wait forever; args_json must be valid JSON, since the
    // parse result is dereferenced.
    if (!surface::dispatch(s, cmd, *json::parse(args_json), r)) r.answer(fail(surface::not_found(cmd)));
    return fut.get();
}

// A row's thread as the table below writes it.
const char* thread_letter(Runs r) {
    // Each Runs value maps to the one letter the want table uses, e.g. Runs::async becomes "A".
    switch (r) {
        case Runs::main: return "M";
        case Runs::async: return "A";
        case Runs::blocking: return "B";
    }
    // Reached only for a value outside the three cases listed.
    return "?";
}

}  // namespace

// Each row's thread and the keys it reads, as the UI sends them, with the
// types its handler takes: a sample of rows covering every thread and every
// kind of argument. A key or a parameter type that drifts shows here.
TEST(SurfaceTable, RowsDeclareTheirThreadAndKeys) {
    // Each value is the thread letter, a space, then each argument as "key: [optional ]type"
    // joined by "; ", so a row that reads nothing is the letter and a trailing space, as "M ".
    const std::map<std::string, std::string> want = {
        {"list_workspaces", "M "},
        {"import_workspaces", "M workspaces: array of Workspace"},
        {"launch_workspace", "M workspaceId: string; focus: boolean"},
        {"drop_pane", "M workspaceId: string; index: integer (usize)"},
        {"list_windows", "A "},
        {"sync_window_names", "A entries: array of NameEntry"},
        {"run_project_preflight", "M req: PreflightRequest"},
        {"finish_create", "M id: string; workspaceId: optional string; error: optional string"},
        {"attention_set_volume", "M level: integer (u8)"},
        {"attention_set_mute", "M minutes: integer (u32)"},
        {"setup_install", "B with: array of strings; fingerprint: string"},
        {"uninstall_apply", "B "},
    };
    std::map<std::string, std::string> got;
    std::set<std::string> names;
    for (const auto& c : surface::table()) {
        // insert's second is false when the name is already in the set, so a repeated name fails
        // even for rows that are not sampled.
        EXPECT_TRUE(names.insert(std::string(c.name)).second) << "two rows named " << c.name;
        // Only the sampled rows are compared; every other row is checked just for a unique name.
        if (!want.contains(std::string(c.name))) continue;
        std::string keys;
        for (const auto& a : c.args) {
            if (!keys.empty()) keys += "; ";
            keys += std::string(a.key) + ": " + (a.required ? "" : "optional ") + std::string(a.type);
        }
        // For example launch_workspace, on the main thread with two required keys, becomes "M
        // workspaceId: string; focus: boolean".
        got[std::string(c.name)] = std::string(thread_letter(c.runs)) + " " + keys;
    }
    // Comparing whole maps also fails when a sampled row is missing from the table, not only when
    // one differs.
    EXPECT_EQ(got, want);
}

TEST(SurfaceDispatch, UnknownNamesAreNotFound) {
    surface::Surface s;
    // Names match exactly, case included.
    EXPECT_EQ(call(s, "list_Workspaces", "{}").error(), "Command list_Workspaces not found");
    // An empty name still goes through not_found, which leaves two spaces in the message.
    EXPECT_EQ(call(s, "", "{}").error(), "Command  not found");
}

namespace {

// A table of test commands: two that declare one argument of each type, and
// bare handlers that read nothing.
Result<Json> h_string(const surface::Ctx&, std::string name, std::optional<std::string> base) {
    // Echoes both arguments so each case sees what reading produced; an absent or null base
    // arrives as nullopt and shows as JSON null.
    return Json::array({name, base ? Json(*base) : Json()});
}
Result<Json> h_ints(const surface::Ctx&, uint8_t level, uint32_t minutes, uint64_t index, bool focus) {
    // The four widths let one row check each integer range: u8 for level, u32 for minutes, and
    // uint64_t for index, which the error texts call usize.
    return Json::array({level, minutes, index, focus});
}
// Exits by throwing, so each thread's catch can be checked; the expected message prefix differs by
// Runs value.
Result<Json> h_throws(const surface::Ctx&, const args::Args&) { throw std::runtime_error("boom"); }
Result<Json> h_null(const surface::Ctx&, const args::Args&) { return Json(); }
// A handler's own failure is answered with its text as is, with no prefix, unlike a throw.
Result<Json> h_fails(const surface::Ctx&, const args::Args&) { return fail("get_workspace: no such row"); }
// A tab, quotes, a non-ASCII letter and a slash check the writer's escaping: the expected text
// escapes the tab and the quotes and leaves é and / unchanged.
Result<Json> h_text(const surface::Ctx&, const args::Args&) { return Json("tab\t\"q\" é /"); }

// With command<handler, keys...>, the keys pair in order with the handler's parameters after Ctx,
// and an std::optional parameter makes its key optional; the plain rows take raw Args and declare
// no keys.
const surface::Command test_rows[] = {
    surface::command<h_string, "name", "base">("t_string", Runs::main),
    surface::command<h_ints, "level", "minutes", "index", "focus">("t_ints", Runs::main),
    {"t_throws_m", Runs::main, h_throws}, {"t_throws_a", Runs::async, h_throws},
    {"t_throws_b", Runs::blocking, h_throws}, {"t_null", Runs::async, h_null},
    {"t_fails", Runs::blocking, h_fails}, {"t_text", Runs::main, h_text},
};

}  // namespace

TEST(SurfaceArgs, ReadsInOrderWithExactTexts) {
    surface::Surface s;
    // Assigning a local array replaces the command table for this Surface only.
    s.commands = test_rows;
    struct Case {
        const char* cmd;
        const char* args;
        const char* want;   // answer JSON, or the error text
        bool ok;
    };
    // An error reads "invalid args `key` for command `cmd`: " and then the reason; the cases show
    // that null args read like {}, extra keys are ignored, and null for the optional base counts
    // as absent while null for the required name is a type error.
    const Case cases[] = {
        {"t_string", R"({"name":"a"})", R"(["a",null])", true},
        {"t_string", R"({"name":"a","base":null})", R"(["a",null])", true},
        {"t_string", R"({"name":"a","base":"/b","extra":1})", R"(["a","/b"])", true},
        {"t_string", R"({})", "invalid args `name` for command `t_string`: command t_string missing required key name",
         false},
        {"t_string", R"(null)", "invalid args `name` for command `t_string`: command t_string missing required key name",
         false},
        {"t_string", R"({"name":null})", "invalid args `name` for command `t_string`: invalid type: null, expected a string",
         false},
        {"t_string", R"({"name":5})",
         "invalid args `name` for command `t_string`: invalid type: integer `5`, expected a string", false},
        // The first failure in table order is the one answered.
        {"t_string", R"({"base":7})", "invalid args `name` for command `t_string`: command t_string missing required key name",
         false},
        {"t_string", R"({"name":"a","base":7})",
         "invalid args `base` for command `t_string`: invalid type: integer `7`, expected a string", false},
        {"t_ints", R"({"level":150,"minutes":0,"index":3,"focus":true})", "[150,0,3,true]", true},
        {"t_ints", R"({"level":300,"minutes":0,"index":0,"focus":true})",
         "invalid args `level` for command `t_ints`: invalid value: integer `300`, expected u8", false},
        {"t_ints", R"({"level":-1,"minutes":0,"index":0,"focus":true})",
         "invalid args `level` for command `t_ints`: invalid value: integer `-1`, expected u8", false},
        {"t_ints", R"({"level":1.5,"minutes":0,"index":0,"focus":true})",
         "invalid args `level` for command `t_ints`: invalid type: floating point `1.5`, expected u8", false},
        {"t_ints", R"({"level":1,"minutes":4294967296,"index":0,"focus":true})",
         "invalid args `minutes` for command `t_ints`: invalid value: integer `4294967296`, expected u32", false},
        {"t_ints", R"({"level":1,"minutes":1,"index":"0","focus":true})",
         "invalid args `index` for command `t_ints`: invalid type: string \"0\", expected usize", false},
        {"t_ints", R"({"level":1,"minutes":1,"index":0,"focus":"yes"})",
         "invalid args `focus` for command `t_ints`: invalid type: string \"yes\", expected a boolean", false},
        {"t_null", R"({})", "null", true},
        {"t_fails", R"({})", "get_workspace: no such row", false},
        {"t_text", R"({})", "\"tab\\t\\\"q\\\" é /\"", true},
        {"t_throws_m", R"({})", "command t_throws_m failed: boom", false},
        {"t_throws_a", R"({})", "task t_throws_a failed: boom", false},
        {"t_throws_b", R"({})", "blocking job of t_throws_b failed: boom", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        Answer a = call(s, c.cmd, c.args);
        // has_value picks the side to compare; the streamed text shows whichever side came back
        // when it differs from ok.
        ASSERT_EQ(a.has_value(), c.ok) << (a ? *a : a.error());
        EXPECT_EQ(c.ok ? *a : a.error(), c.want);
    }
}

// The Responder hands its callback the first answer only, and its destructor sends an error when
// none was given.
TEST(SurfaceDispatch, ResponderAnswersExactlyOnce) {
    std::vector<Answer> got;
    {
        surface::Responder r("c", [&](Answer a) { got.push_back(std::move(a)); });
        r.answer(std::string("1"));
        // A second answer is dropped, so got keeps exactly "1".
        r.answer(std::string("2"));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], "1");

    got.clear();
    { surface::Responder r("c", [&](Answer a) { got.push_back(std::move(a)); }); }
    ASSERT_EQ(got.size(), 1u);
    // The destructor's fallback text names the command, so a caller waiting on the callback still
    // gets one answer.
    EXPECT_EQ(got[0].error(), "command c gave no answer");
}

TEST(SurfaceThreads, EachRowRunsWhereItSays) {
    // The handler captures nothing, so it reports through these statics.
    static std::thread::id main_id, seen;
    static std::string seen_name;
    auto where = [](const surface::Ctx&, const args::Args&) -> Result<Json> {
        seen = std::this_thread::get_id();
        char name[16] = {};
        // Sixteen bytes hold a Linux thread name of at most 15 characters plus its NUL.
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen_name = name;
        return Json();
    };
    const surface::Command rows[] = {{"m", Runs::main, where}, {"a", Runs::async, where}, {"b", Runs::blocking, where}};
    surface::Surface s;
    s.commands = rows;
    // With no on_main set, the test expects a main row to run on the calling thread.
    main_id = std::this_thread::get_id();

    ASSERT_TRUE(call(s, "m", "{}"));
    EXPECT_EQ(seen, main_id);
    ASSERT_TRUE(call(s, "a", "{}"));
    EXPECT_NE(seen, main_id);
    // Async rows are expected on a thread named qm-runtime and blocking ones on qm-blocking.
    EXPECT_EQ(seen_name, "qm-runtime");
    ASSERT_TRUE(call(s, "b", "{}"));
    EXPECT_NE(seen, main_id);
    EXPECT_EQ(seen_name, "qm-blocking");
}

namespace {
// Namespace-scope pointers let the captureless handlers below reach this test's promises.
std::promise<void>* release_main;
std::promise<void>* main_entered;
}  // namespace

TEST(SurfaceThreads, BlockedMainCommandDoesNotStopAsyncOnes) {
    std::promise<void> release, entered;
    release_main = &release;
    main_entered = &entered;
    auto blocks = [](const surface::Ctx&, const args::Args&) -> Result<Json> {
        main_entered->set_value();
        // Holds the only main thread until the test releases it.
        release_main->get_future().wait();
        return Json("main done");
    };
    auto quick = [](const surface::Ctx&, const args::Args&) -> Result<Json> { return Json("async done"); };
    const surface::Command rows[] = {{"slow_m", Runs::main, blocks},
                                     {"later_m", Runs::main, quick},
                                     {"fast_a", Runs::async, quick}};

    // One thread runs main-thread commands, in order, as the test server does.
    pool::Pool main_thread("t-main", 1, 1);
    surface::Surface s;
    s.commands = rows;
    // Main rows are posted to the one-thread pool, which runs them in posted order, so later_m
    // queues behind slow_m.
    s.on_main = [&](std::function<void()> job) { main_thread.post(std::move(job)); };

    std::promise<Answer> slow, later;
    auto slow_f = slow.get_future(), later_f = later.get_future();
    surface::dispatch(s, "slow_m", Json::object(), surface::Responder("slow_m", [&](Answer a) { slow.set_value(a); }));
    // Waiting here ensures slow_m holds the main thread before later_m is posted.
    entered.get_future().wait();
    surface::dispatch(s, "later_m", Json::object(),
                      surface::Responder("later_m", [&](Answer a) { later.set_value(a); }));

    // The async row answers while the main queue is stuck, so async rows do not pass through
    // on_main.
    EXPECT_EQ(*call(s, "fast_a", "{}"), "\"async done\"");
    // The main-thread queue is still held by the first command.
    EXPECT_EQ(slow_f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(later_f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    release.set_value();
    EXPECT_EQ(*slow_f.get(), "\"main done\"");
    // later_m runs quick, hence "async done", and only after slow_m because they share one thread.
    EXPECT_EQ(*later_f.get(), "\"async done\"");
}

TEST(SurfacePools, BlockingPoolGrowsSoJobsNeverWaitOnEachOther) {
    std::promise<void> gate;
    auto gate_f = gate.get_future().share();
    std::promise<void> a_started, b_ran;
    // Last, so its threads are joined before what their jobs use goes away.
    pool::Pool p("t-grow", 0, 8);
    // Job a stays blocked on the gate until the end, so b can run only on a thread added for it.
    p.post([&] {
        a_started.set_value();
        gate_f.wait();
    });
    a_started.get_future().wait();
    p.post([&] { b_ran.set_value(); });
    b_ran.get_future().wait();   // would never return if the pool did not grow
    EXPECT_EQ(p.threads(), 2u);
    // Opening the gate lets job a end so the pool's destructor can join its threads.
    gate.set_value();
}
