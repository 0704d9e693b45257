// labels: tmux
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::eventually;

namespace {

// Each test gets its own test::TmuxEnv. t runs tmux through that environment rather than through
// the tmux:: wrappers under test, so it can set up and inspect state independently of them. A
// nonzero exit is recorded as a non-fatal failure naming the arguments, and the output is still
// returned. Tests compare that output with no trailing newline, for example "1" for #{pane_dead}.
class TmuxTest : public ::testing::Test {
protected:
    test::TmuxEnv env;
    std::string t(const std::vector<std::string>& args) {
        int code = 0;
        auto out = env.tmux(args, &code);
        EXPECT_EQ(code, 0) << debug_list(args);
        return out;
    }
    // Creates the detached main session with a 120x40 window named __idle__. meta_exists reports
    // this session, and list_windows, reap_candidates and the window probes read it.
    void main_session() { t({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "120", "-y", "40"}); }
};

}  // namespace

// With no server at all, every probe reports absence rather than an error: list_windows succeeds
// with an empty list, counts and memory are zero, and the hash and option are nullopt. Only
// pane_sizes comes back as a failure.
TEST_F(TmuxTest, NoServerReadsAsNothing) {
    EXPECT_FALSE(tmux::meta_exists());
    EXPECT_FALSE(tmux::session_exists());
    EXPECT_FALSE(tmux::window_exists("web"));
    auto w = tmux::list_windows();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->empty());
    EXPECT_TRUE(tmux::reap_candidates().empty());
    EXPECT_EQ(tmux::window_pane_count("web"), 0u);
    EXPECT_EQ(tmux::window_content_hash("web"), std::nullopt);
    EXPECT_EQ(tmux::window_rss_mb("web"), 0u);
    EXPECT_FALSE(tmux::pane_sizes("web"));
    EXPECT_EQ(tmux::gopt("@qm_pin"), std::nullopt);
}

namespace {

// Our standard error, sent to a file while it lives.
class CapturedStderr {
public:
    // Flushing first keeps text buffered before the capture out of the file. fd 2 is duplicated so
    // restore can put the old stream back. The opened descriptor is closed after dup2 because fd 2
    // now refers to the same file, and O_TRUNC starts the file empty.
    explicit CapturedStderr(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    // Restores before reading so the flush in restore pushes any pending stderr output into the
    // file first. Later writes go to the real stderr.
    std::string text() {
        restore();
        return test::read_file(path_);
    }

private:
    // Runs only once: saved_ becomes -1 after the first call, so the destructor after text() does
    // nothing.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Counts newline characters, so a final line without a newline is not counted.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST_F(TmuxTest, AMissingServerIsSaidOnceAndAgainOnlyAfterItCameBack) {
    test::TempDir dir;
    CapturedStderr err(dir / "stderr");
    // Start from a good probe, whatever earlier probes in this process saw.
    main_session();
    ASSERT_TRUE(tmux::meta_exists());
    t({"kill-server"});
    // Three failing probes in a row; only the first in each outage may write to stderr.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(tmux::meta_exists());
    main_session();
    EXPECT_TRUE(tmux::meta_exists());
    t({"kill-server"});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(tmux::meta_exists());

    // tmux's own words, once for each time the server went away.
    std::string said = err.text();
    // Two outages give two lines, even though six probes failed.
    EXPECT_EQ(lines(said), 2u) << said;
}

// On success tmux::tmux returns tmux's stdout with its newline. On failure the error starts with
// the quoted argument list and "failed: ", then tmux's own message. tmux_v fails the same way.
TEST_F(TmuxTest, RunnerAnswersOutputOrTheFailureText) {
    main_session();
    auto ok = tmux::tmux({"display-message", "-p", "-t", "=quiltmark:", "#{session_name}"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "quiltmark\n");

    auto bad = tmux::tmux({"select-window", "-t", "quiltmark:nope"});
    ASSERT_FALSE(bad);
    const std::string head = "tmux [\"select-window\", \"-t\", \"quiltmark:nope\"] failed: ";
    ASSERT_TRUE(bad.error().starts_with(head)) << bad.error();
    EXPECT_NE(bad.error().find("can't find window"), std::string::npos) << bad.error();

    auto v = tmux::tmux_v({"has-session", "-t", "=nothere"});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with("tmux [\"has-session\", \"-t\", \"=nothere\"] failed: ")) << v.error();
}

TEST_F(TmuxTest, RunnerSetsTheUtf8Locale) {
    main_session();
    // The window name carries a two-byte UTF-8 sequence that must come back byte for byte from
    // list_windows.
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "caf\xc3\xa9"});
    auto w = tmux::list_windows();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::vector<std::string>{"caf\xc3\xa9"});
}

// gopt strips surrounding spaces and tabs, so "  @3 \t" reads as "@3". An option set to the empty
// string reads the same as one never set: nullopt.
TEST_F(TmuxTest, GlobalOptionIsTrimmedAndEmptyIsNone) {
    main_session();
    t({"set-option", "-g", "@qm_pin", "  @3 \t"});
    EXPECT_EQ(tmux::gopt("@qm_pin"), "@3");
    t({"set-option", "-g", "@qm_cycle", ""});
    EXPECT_EQ(tmux::gopt("@qm_cycle"), std::nullopt);
    EXPECT_EQ(tmux::gopt("@qm_never_set"), std::nullopt);
}

// With only quiltmark-pin present, meta_exists is false while session_exists is true, so
// session_exists probes the pin session. The main-session readers see nothing. Later,
// quiltmark-pinned alone does not count as the pin session.
TEST_F(TmuxTest, SessionProbesMatchExactNamesOnly) {
    // Only the pin session: the main session must not be found through it by prefix.
    t({"new-session", "-d", "-s", "quiltmark-pin"});
    EXPECT_FALSE(tmux::meta_exists());
    EXPECT_TRUE(tmux::session_exists());
    EXPECT_TRUE(tmux::list_windows()->empty());
    EXPECT_TRUE(tmux::reap_candidates().empty());

    main_session();
    EXPECT_TRUE(tmux::meta_exists());
    t({"kill-session", "-t", "=quiltmark-pin"});
    t({"new-session", "-d", "-s", "quiltmark-pinned"});
    EXPECT_FALSE(tmux::session_exists());
}

TEST_F(TmuxTest, WindowListingsAndExactNames) {
    main_session();
    for (auto n : {"web", "__scratch__", "api", "web2"}) t({"new-window", "-d", "-t", "=quiltmark", "-n", n});
    auto w = tmux::list_windows();
    ASSERT_TRUE(w);
    // __idle__ and __scratch__ are left out of the listing, though window_exists still finds
    // __idle__. Lookups are exact and case-sensitive.
    EXPECT_EQ(*w, (std::vector<std::string>{"web", "api", "web2"}));
    EXPECT_TRUE(tmux::window_exists("web"));
    EXPECT_TRUE(tmux::window_exists("__idle__"));
    EXPECT_FALSE(tmux::window_exists("we"));
    EXPECT_FALSE(tmux::window_exists("Web"));

    // A name that is a prefix of another addresses nothing else. (All-digit
    // names, which tmux reads as indices, are refused when a workspace is saved.)
    t({"split-window", "-d", "-t", "=quiltmark:=web2"});
    EXPECT_EQ(tmux::window_pane_count("web2"), 2u);
    EXPECT_EQ(tmux::window_pane_count("web"), 1u);
    EXPECT_EQ(tmux::window_pane_count("we"), 0u);
}

TEST_F(TmuxTest, ReapCandidatesCarryActiveAndExemption) {
    main_session();
    // Created without -d, so it becomes the session's current window and is the only candidate
    // marked active.
    t({"new-window", "-t", "=quiltmark", "-n", "web|api"});  // becomes the active window
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "db"});
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "__scratch__"});
    t({"set-option", "-w", "-t", "=quiltmark:=db", "@qm_no_reap", "on"});
    t({"set-option", "-w", "-t", "=quiltmark:=__scratch__", "@qm_no_reap", "ON"});
    using C = tmux::ReapCandidate;
    // Each candidate holds name, active flag and exemption flag. db, set to "on", is exempt.
    // __scratch__ is listed but not exempt despite its "ON", and __idle__ is not a candidate.
    EXPECT_EQ(tmux::reap_candidates(),
              (std::vector<C>{{"web|api", true, false}, {"db", false, true}, {"__scratch__", false, false}}));
}

TEST_F(TmuxTest, PaneSizes) {
    main_session();
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "web"});
    t({"split-window", "-d", "-h", "-t", "=quiltmark:=web"});
    // Three splits give four panes. The sizes must match list-panes in both order and values.
    t({"split-window", "-d", "-v", "-t", "=quiltmark:=web.1"});
    t({"split-window", "-d", "-v", "-t", "=quiltmark:=web.0"});
    auto expect = t({"list-panes", "-t", "=quiltmark:=web", "-F", "#{pane_width}x#{pane_height}"});
    auto sizes = tmux::pane_sizes("web");
    ASSERT_TRUE(sizes) << sizes.error();
    ASSERT_EQ(sizes->size(), 4u);
    std::string got;
    for (auto s : *sizes) got += (got.empty() ? "" : "\n") + std::to_string(s.width) + "x" + std::to_string(s.height);
    EXPECT_EQ(got, expect);

    auto missing = tmux::pane_sizes("nope");
    ASSERT_FALSE(missing);
    // The error names the list-panes call with the exact target built from the window name.
    EXPECT_TRUE(missing.error().starts_with("tmux [\"list-panes\", \"-t\", \"=quiltmark:=nope\"")) << missing.error();
}

TEST_F(TmuxTest, ContentHashFollowsTheVisibleScreen) {
    main_session();
    // Both panes run cat, so the screen only changes when keys are sent.
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "web", "cat"});
    t({"split-window", "-d", "-t", "=quiltmark:=web", "cat"});
    auto h1 = tmux::window_content_hash("web");
    ASSERT_TRUE(h1);
    EXPECT_EQ(tmux::window_content_hash("web"), h1);

    auto pane1 = t({"display-message", "-p", "-t", "=quiltmark:=web.1", "#{pane_id}"});
    t({"send-keys", "-t", pane1, "-l", "z"});
    // Typed text reaches the screen asynchronously. Waiting until capture-pane shows the z keeps
    // the hash read after it from racing the echo.
    ASSERT_TRUE(eventually([&] { return t({"capture-pane", "-p", "-t", pane1}).find('z') != std::string::npos; }));
    auto h2 = tmux::window_content_hash("web");
    ASSERT_TRUE(h2);
    EXPECT_NE(*h2, *h1);
    EXPECT_EQ(tmux::window_content_hash("web"), h2);

    // Removing a pane changes it too, even when the rest looks the same.
    t({"kill-pane", "-t", pane1});
    auto h3 = tmux::window_content_hash("web");
    ASSERT_TRUE(h3);
    EXPECT_NE(*h3, *h2);
    // An unknown window gives nullopt, not a hash of an empty screen.
    EXPECT_EQ(tmux::window_content_hash("nope"), std::nullopt);
}

TEST_F(TmuxTest, MemoryCountsTheWholeProcessTreeAndSkipsDeadPanes) {
    main_session();
    test::TempDir d;
    // The pane's shell starts a child shell that holds about 64 MiB resident.
    test::write_file(d / "hog.sh",
                     "x=$(head -c 67108864 /dev/zero | tr '\\0' a)\nprintf ready > \"$1\"\nsleep 600\n");
    std::string ready = d / "ready";
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "web", "sh -c 'sh " + (d / "hog.sh") + " " + ready + "; true'"});
    ASSERT_TRUE(eventually([&] { return test::read_file(ready) == "ready"; }));
    auto mb = tmux::window_rss_mb("web");
    // The range allows for the shells' own memory on top of the 64 MiB variable.
    EXPECT_GE(mb, 60u);
    EXPECT_LT(mb, 400u);

    t({"new-window", "-d", "-t", "=quiltmark", "-n", "dead2"});
    // remain-on-exit keeps the pane after its command exits, so the window survives with only a
    // dead pane, which must count as zero.
    t({"set-option", "-w", "-t", "=quiltmark:=dead2", "remain-on-exit", "on"});
    t({"respawn-pane", "-k", "-t", "=quiltmark:=dead2", "sh -c 'exit 0'"});
    ASSERT_TRUE(eventually([&] { return t({"display-message", "-p", "-t", "=quiltmark:=dead2", "#{pane_dead}"}) == "1"; }));
    EXPECT_EQ(tmux::window_rss_mb("dead2"), 0u);
}

TEST_F(TmuxTest, ATmuxThatCannotStartReadsAsNothingThere) {
    main_session();
    // A path that does not exist makes every spawn fail. All results are taken before the override
    // is cleared, so a failing ASSERT cannot leave the override in place for later tests.
    tmux::set_program_override(env.home() + "/no-such-tmux");
    auto r = tmux::tmux({"list-windows", "-t", "=quiltmark"});
    auto meta = tmux::meta_exists();
    auto windows = tmux::list_windows();
    auto exists = tmux::window_exists("__idle__");
    auto count = tmux::window_pane_count("__idle__");
    auto hash = tmux::window_content_hash("__idle__");
    auto opt = tmux::gopt("base-index");
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    // A spawn failure reads differently from a tmux failure: the OS error follows the argument
    // list, with no "failed:".
    EXPECT_EQ(r.error(), "tmux [\"list-windows\", \"-t\", \"=quiltmark\"]: No such file or directory (os error 2)");
    EXPECT_FALSE(meta);
    ASSERT_TRUE(windows);
    EXPECT_TRUE(windows->empty());
    EXPECT_FALSE(exists);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hash, std::nullopt);
    EXPECT_EQ(opt, std::nullopt);
    // Clearing the override with an empty string goes back to the real tmux, where the session is
    // still there.
    EXPECT_TRUE(tmux::meta_exists());
}

// A backslash is put only before a last semicolon. An earlier backslash is kept as is, so "ab\;"
// gains exactly one more. Inner semicolons and the empty string are unchanged.
TEST(TmuxLiteral, EscapesOnlyAFinalSemicolon) {
    EXPECT_EQ(tmux::tmux_literal("a;b"), "a;b");
    EXPECT_EQ(tmux::tmux_literal("ab;"), "ab\\;");
    EXPECT_EQ(tmux::tmux_literal(";"), "\\;");
    EXPECT_EQ(tmux::tmux_literal("ab\\;"), "ab\\\\;");
    EXPECT_EQ(tmux::tmux_literal(""), "");
}

namespace {
const char* const semicolon_texts[] = {"api;", ";", "a;b", "x;;", "back\\;", "; ", "\\"};
// stop makes a step whose failure ends the run, and ignore one whose failure is tolerated. Both
// leave the third flag false and the needed callback empty.
tmux::Step stop(std::vector<std::string> args) { return {std::move(args), false, false, {}}; }
tmux::Step ignore(std::vector<std::string> args) { return {std::move(args), true, false, {}}; }
}

TEST_F(TmuxTest, ArgumentsEndingInASemicolonArriveAsGiven) {
    main_session();
    for (const char* v : semicolon_texts) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(tmux::tmux_v({"set-option", "-g", "@v", v}));
        // value_or("?") turns a failed read into a plain mismatch that shows the value in the
        // trace.
        EXPECT_EQ(tmux::tmux_v({"show-option", "-gv", "@v"}).value_or("?"), std::string(v) + "\n");
        // Inside a chain too, where a cut would also run the rest as a command.
        auto r = tmux::run_steps({stop({"set-option", "-g", "@w", v}), stop({"show-option", "-gv", "@w"})});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)[1].value_or("?"), std::string(v) + "\n");
    }
}

namespace {

// Logs every tmux call to a file, then runs the real tmux.
struct CallLog {
    test::TempDir dir;
    // Depends on dir, which is declared first and so is built first.
    std::string path = dir / "calls";
    // Logging goes to the temporary file, and FAKE_TMUX_FAIL is removed so the script only logs.
    // Every tmux:: call in scope then goes through the fixture script until the destructor clears
    // the override.
    explicit CallLog(test::TmuxEnv& env) {
        env.env().set("FAKE_TMUX_LOG", path);
        env.env().unset("FAKE_TMUX_FAIL");
        tmux::set_program_override(std::string(QM_TEST_FIXTURES) + "/bin/failing-tmux");
    }
    ~CallLog() { tmux::set_program_override(""); }
    // One logged line per client started.
    std::vector<std::string> calls() const { return split_lines(test::read_file(path)); }
    size_t calls_with(const std::string& word) const {
        auto c = calls();
        return static_cast<size_t>(std::count_if(c.begin(), c.end(), [&](const std::string& l) {
            return l.find(word) != std::string::npos;
        }));
    }
};

}  // namespace

TEST_F(TmuxTest, StepsStopAtTheFirstFailureAndRunNothingTwice) {
    main_session();
    const std::vector<std::string> missing{"select-window", "-t", "=quiltmark:=nosuch"};
    std::vector<tmux::Step> steps{
        // Appends, so a second run would show.
        stop({"set-option", "-as", "terminal-features", ",qmtest*:title"}),
        ignore({"set-option", "-t", "=nosuch:", "status", "on"}),
        stop({"display-message", "-p", "shown"}),
        stop({"set-option", "-g", "@before", "1"}),
        stop(missing),
        stop({"set-option", "-g", "@after", "1"}),
    };
    std::string want;
    {
        // The log's scope ends before the checks below, so those calls go straight to tmux.
        CallLog log(env);
        auto r = tmux::run_steps(steps);
        ASSERT_FALSE(r);
        // The ignored failure and the stop each cost one more client.
        EXPECT_EQ(log.calls_with("terminal-features"), 1u);
        EXPECT_EQ(log.calls().size(), 4u);
        want = tmux::tmux_v(missing).error();
        // run_steps reports the same error tmux_v gives for the failing command alone.
        EXPECT_EQ(r.error(), want);
    }
    EXPECT_TRUE(want.starts_with("tmux [\"select-window\", \"-t\", \"=quiltmark:=nosuch\"] failed: ")) << want;
    auto features = t({"show-options", "-s", "terminal-features"});
    EXPECT_EQ(split_lines(features).size() - 2, 1u) << features;
    EXPECT_EQ(t({"show-options", "-gv", "@before"}), "1");
    // The step after the failure never ran. The -q flag makes an unset option read as empty
    // instead of failing.
    EXPECT_EQ(t({"show-options", "-gqv", "@after"}), "");

    // Without the failing command: every output, none for the ignored failure.
    steps.erase(steps.begin() + 4);
    auto ok = tmux::run_steps(steps);
    ASSERT_TRUE(ok) << ok.error();
    // One entry per step, in order: output with its newline, empty for set-option, and nullopt for
    // the ignored failure.
    EXPECT_EQ(*ok, (std::vector<std::optional<std::string>>{"", std::nullopt, "shown\n", "", ""}));
}

TEST_F(TmuxTest, ARunLongerThanOneClientCarriesGoesInWholeChainsAndRunsEachCommandOnce) {
    main_session();
    std::vector<tmux::Step> steps;
    // 200 options with 200-character values add up to tens of kilobytes of arguments. That is too
    // much for one client, so the run must be split.
    const std::string value(200, 'v');
    for (int i = 0; i < 200; ++i) steps.push_back(stop({"set-option", "-g", "@qm_t" + std::to_string(i), value}));
    // Appends, so a second run would show.
    steps.push_back(stop({"set-option", "-as", "terminal-features", ",qmlong*:title"}));
    {
        CallLog log(env);
        auto r = tmux::run_steps(steps);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), steps.size());
        auto calls = log.calls();
        EXPECT_GE(calls.size(), 2u);
        EXPECT_LE(calls.size(), 5u);
        // Every client carried a chain tmux took, none a single command again.
        for (const auto& c : calls) {
            // Each client stays under the size bound and carries a chain joined by " ; ".
            EXPECT_LT(c.size(), 16000u);
            EXPECT_NE(c.find(" ; "), std::string::npos) << c.substr(0, 80);
        }
    }
    EXPECT_EQ(t({"show-options", "-gv", "@qm_t0"}), value);
    EXPECT_EQ(t({"show-options", "-gv", "@qm_t199"}), value);
    auto features = t({"show-options", "-s", "terminal-features"});
    // The appended feature appears at a single position, so the last step ran once.
    EXPECT_EQ(features.find("qmlong"), features.rfind("qmlong")) << features;
}

TEST_F(TmuxTest, AChainTmuxRejectsRunsOneCommandAtATime) {
    main_session();
    // The unknown command makes tmux reject the whole chain, so the steps run one per client. @a
    // and @b are set, the ignored unknown command is passed over, and @c, lacking a value, fails
    // and stops the run before @d.
    auto r = tmux::run_steps({stop({"set-option", "-g", "@a", "1"}), ignore({"no-such-command"}),
                              stop({"set-option", "-g", "@b", "1"}), stop({"set-option", "-g", "@c"}),
                              stop({"set-option", "-g", "@d", "1"})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tmux::tmux_v({"set-option", "-g", "@c"}).error());
    EXPECT_TRUE(r.error().starts_with("tmux [\"set-option\", \"-g\", \"@c\"] failed: ")) << r.error();
    EXPECT_EQ(t({"show-options", "-gv", "@a"}), "1");
    EXPECT_EQ(t({"show-options", "-gv", "@b"}), "1");
    EXPECT_EQ(t({"show-options", "-gqv", "@d"}), "");
}

TEST_F(TmuxTest, DependentStepsFollowTheirHeadAndUnneededFailuresAreDropped) {
    main_session();
    int asked = 0;
    // Steps whose third flag is true depend on the step before them. @dep1 and @dep2 follow the
    // failed split, so they are skipped even though @dep1 is ignorable. @dep3 follows @next and
    // runs. The set-option on a missing session fails, but its needed callback says false, so the
    // failure is dropped and @last still runs.
    std::vector<tmux::Step> steps{
        ignore({"split-window", "-t", "=quiltmark:=nosuch"}),
        {{"set-option", "-g", "@dep1", "1"}, true, true, {}},
        {{"set-option", "-g", "@dep2", "1"}, false, true, {}},
        stop({"set-option", "-g", "@next", "1"}),
        {{"set-option", "-g", "@dep3", "1"}, false, true, {}},
        {{"set-option", "-t", "=gone:", "status", "on"}, false, false, [&] { return ++asked, false; }},
        stop({"set-option", "-g", "@last", "1"}),
    };
    auto r = tmux::run_steps(steps);
    ASSERT_TRUE(r) << r.error();
    // The callback is consulted exactly once, when its step fails.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(t({"show-options", "-gqv", "@dep1"}) + t({"show-options", "-gqv", "@dep2"}), "");
    EXPECT_EQ(t({"show-options", "-gqv", "@next"}) + t({"show-options", "-gqv", "@dep3"}) +
                  t({"show-options", "-gqv", "@last"}),
              "111");

    // Still needed: the failure is the answer.
    steps[5].needed = [] { return true; };
    auto needed = tmux::run_steps(steps);
    ASSERT_FALSE(needed);
    EXPECT_TRUE(needed.error().starts_with("tmux [\"set-option\", \"-t\", \"=gone:\", \"status\", \"on\"] failed: "))
        << needed.error();
}

TEST_F(TmuxTest, StepsWithoutAServerFailWithTheFirstCommand) {
    // The @a failure is ignored, so the error reported is the @b step's. It uses the "failed:"
    // form because tmux started but found no server.
    auto r = tmux::run_steps({ignore({"set-option", "-g", "@a", "1"}), stop({"set-option", "-g", "@b", "1"}),
                              stop({"set-option", "-g", "@c", "1"})});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("tmux [\"set-option\", \"-g\", \"@b\", \"1\"] failed: ")) << r.error();
}
