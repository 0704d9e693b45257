// labels: tmux threads
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/state/launch_spec.hpp"
#include "core/workspace/reaper.hpp"
#include "tests/support/recording_control.hpp"
#include "core/tmux/tmux.hpp"
#include "core/tmux/workspace_windows.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// Script the reaper's panes run. The Reaper fixture waits for its "fake-agent ready" and "got:
// <word>" output.
const std::string fake_agent = std::string(QM_TEST_FIXTURES) + "/bin/fake-agent";

using test::eventually;

// Standard error into a file for the life of the object, readable meanwhile.
struct StderrFile {
    test::TempDir dir;
    std::string path = dir / "stderr";
    int saved = -1;
    // stderr is flushed first so text already buffered goes to the old target. fd 2 is then saved
    // with dup, the file is put in its place with dup2, and the extra descriptor is closed.
    StderrFile() {
        std::fflush(stderr);
        saved = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile() { restore(); }
    // Calling this a second time does nothing, since saved is reset to -1, so a test can restore
    // early and the destructor still runs. The flush lands buffered text in the file before fd 2
    // is switched back.
    void restore() {
        if (saved < 0) return;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    // Flushes before reading, so text written through stderr since the last read is included while
    // the redirect is still on.
    std::string text() {
        std::fflush(stderr);
        return test::read_file(path);
    }
};

}  // namespace

TEST(IdleSecs, ReadsWholeSecondsElseFallsBack) {
    struct Case {
        std::optional<std::string> value;
        uint64_t limit;
        std::string message;
    } cases[] = {
        {std::nullopt, 0, ""},
        {"0", 0, ""},
        {" +0 ", 0, ""},
        {"90", 90, ""},
        {"\t+120\n", 120, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"abc", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"abc\" is not a number; using 21600s\n"},
        {"", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"\" is not a number; using 21600s\n"},
        {" ", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\" \" is not a number; using 21600s\n"},
        {"+", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"+\" is not a number; using 21600s\n"},
        {"-5", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"-5\" is not a number; using 21600s\n"},
        {"1h", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"1h\" is not a number; using 21600s\n"},
        {"1e3", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"1e3\" is not a number; using 21600s\n"},
        {"18446744073709551616", 21600,
         "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"18446744073709551616\" is not a number; using 21600s\n"},
        {"a\"b\\", 21600, "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"a\\\"b\\\\\" is not a number; using 21600s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        test::ScopedEnv env;
        // Each case gets its own ScopedEnv and sets or unsets the variable itself, so no case sees
        // the last one's value.
        if (c.value) env.set(workspace::reaper::limit_var, *c.value);
        else env.unset(workspace::reaper::limit_var);
        testing::internal::CaptureStderr();
        EXPECT_EQ(workspace::reaper::idle_secs(), c.limit);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// When the limit is off, run_blocking prints why and returns. The unset case names the default,
// and a zero value names the variable.
TEST(RunBlocking, OffReturnsWithItsReason) {
    test::ScopedEnv env;
    env.unset(workspace::reaper::limit_var);
    testing::internal::CaptureStderr();
    workspace::reaper::run_blocking();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quiltmark reaper: disabled (default; set QUILTMARK_IDLE_REAP_SECS=<secs> to enable)\n");
    for (const char* v : {"0", " +0 "}) {
        env.set(workspace::reaper::limit_var, v);
        testing::internal::CaptureStderr();
        workspace::reaper::run_blocking();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "quiltmark reaper: disabled (QUILTMARK_IDLE_REAP_SECS=0)\n");
    }
}

// The limit is shown in hours to one decimal. 90s is 0.025h, shown as 0.0h. 5400s is 1.5h. A bad
// value first prints its fallback notice, then 6.0h for 21600s.
TEST(RunBlocking, OnAnnouncesTheLimitInHours) {
    struct Case {
        const char* value;
        const char* expect;
    } cases[] = {
        {"abc",
         "quiltmark reaper: QUILTMARK_IDLE_REAP_SECS=\"abc\" is not a number; using 21600s\n"
         "quiltmark reaper: watching for workspaces idle > 6.0h\n"},
        {"90", "quiltmark reaper: watching for workspaces idle > 0.0h\n"},
        {"5400", "quiltmark reaper: watching for workspaces idle > 1.5h\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::TmuxEnv tenv;
        tenv.env().set(workspace::reaper::limit_var, c.value);
        StderrFile err;
        // The loop never returns; it sleeps until the process ends.
        std::thread(workspace::reaper::run_blocking).detach();
        // Polls the redirected file until the announcement appears. The thread keeps running after
        // the iteration, and restore() comes before the final read so the comparison sees
        // everything written up to it.
        EXPECT_TRUE(eventually([&] { return err.text().find("watching") != std::string::npos; }));
        err.restore();
        EXPECT_EQ(err.text(), c.expect);
    }
}

struct Reaper : ::testing::Test {
    test::TmuxEnv env;
    std::shared_ptr<test::RecordingControl> term = std::make_shared<test::RecordingControl>();

    // Each workspace is one window with a single fake-agent pane, named after the workspace and
    // given it as its argument. launch returns only once the pane shows it is ready, so later
    // screen captures are stable.
    void launch(const std::string& name) {
        state::LaunchSpec s;
        s.session = name;
        s.name = name;
        s.panes.push_back(state::PaneSpec{fake_agent, {name}});
        auto r = tmux::launch_workspace(s, *term);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(eventually([&] { return screen(name).find("fake-agent ready") != std::string::npos; }));
    }
    std::string screen(const std::string& name) {
        return env.tmux({"capture-pane", "-p", "-t", tmux::window_target(name)});
    }
    // Makes the window's screen change and waits until it shows.
    void poke(const std::string& name, const std::string& word) {
        env.tmux({"send-keys", "-t", tmux::window_target(name), word, "Enter"});
        ASSERT_TRUE(eventually([&] { return screen(name).find("got: " + word) != std::string::npos; }));
    }
    std::vector<std::string> windows() {
        std::vector<std::string> v;
        // The "=" makes tmux match the session name exactly. Names are sorted so comparisons do
        // not depend on window order.
        std::istringstream in(env.tmux({"list-windows", "-t", "=quiltmark", "-F", "#{window_name}"}));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    }
};

// The limit is 90s. At 60 the three sampled windows get since = 60. At 120, busy changed, so since
// = 120; still did not, so it stays at 60 (idle 60) and gone is dropped. At 180 still has been
// idle 120 > 90 and is reaped. busy, last changed at 180, is reaped by the tick at 100000.
TEST_F(Reaper, ReapsOnlyWindowsThatStayStillPastTheLimit) {
    for (const char* w : {"still", "busy", "exempt", "gone", "active"}) launch(w);
    env.tmux({"set-option", "-w", "-t", tmux::window_target("exempt"), "@qm_no_reap", "on"});
    env.tmux({"select-window", "-t", tmux::window_target("active")});

    // The app's data folder exists once state.db is open.
    test::write_file(env.home() + "/Library/Application Support/quiltmark/state.db", "");
    workspace::reaper::State st;
    st.limit = 90;
    StderrFile err;
    workspace::reaper::tick(st, 60);
    EXPECT_EQ(st.samples.size(), 3u);  // still, busy, gone
    EXPECT_EQ(st.samples.at("still").since, 60u);

    poke("busy", "one");
    env.tmux({"kill-window", "-t", tmux::window_target("gone")});
    workspace::reaper::tick(st, 120);
    EXPECT_FALSE(st.samples.contains("gone"));
    EXPECT_EQ(st.samples.at("still").since, 60u);
    EXPECT_EQ(st.samples.at("busy").since, 120u);
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "active", "busy", "exempt", "still"}));

    poke("busy", "two");
    workspace::reaper::tick(st, 180);
    err.restore();
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "active", "busy", "exempt"}));
    EXPECT_FALSE(st.samples.contains("still"));

    // 120 idle seconds round to idle_hours=0.0. The same line goes to stderr after the
    // 18-character "quiltmark reaper: " prefix, hence substr(18).
    const std::regex line(R"(\d+ reaped workspace=still panes=1 rss_mb=\d+ idle_hours=0\.0\n)");
    std::string log = test::read_file(env.home() + "/Library/Application Support/quiltmark/reaper.log");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
    std::string said = err.text();
    EXPECT_TRUE(said.starts_with("quiltmark reaper: ")) << said;
    EXPECT_TRUE(std::regex_match(said.substr(18), line)) << said;

    // Exempt and active windows are never sampled, however long they sit.
    workspace::reaper::tick(st, 100000);
    workspace::reaper::tick(st, 200000);
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "active", "exempt"}));
}

// Every kill-window goes through failing-tmux and fails. The tick at 150 already tries to reap
// stuck: an idle of exactly the limit, 150 - 60 = 90, is enough. The override is cleared before
// any assertion, so later tmux calls reach the real server.
TEST_F(Reaper, FailedKillIsReportedAndTheIdleClockStartsAfresh) {
    launch("stuck");
    launch("front");
    test::write_file(env.home() + "/Library/Application Support/quiltmark/state.db", "");
    env.env().set("FAKE_TMUX_FAIL", "kill-window");
    tmux::set_program_override(std::string(QM_TEST_FIXTURES) + "/bin/failing-tmux");
    workspace::reaper::State st;
    st.limit = 90;
    StderrFile err;
    workspace::reaper::tick(st, 60);
    workspace::reaper::tick(st, 150);
    tmux::set_program_override("");
    err.restore();
    EXPECT_EQ(err.text(),
              "quiltmark reaper: failed to reap stuck: tmux [\"kill-window\", \"-t\", \"=quiltmark:=stuck\"] failed: "
              "injected failure\n");
    // After a failed kill the sample is dropped and nothing is logged to reaper.log; only stderr
    // reports it.
    EXPECT_FALSE(st.samples.contains("stuck"));
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "front", "stuck"}));
    EXPECT_EQ(test::read_file(env.home() + "/Library/Application Support/quiltmark/reaper.log"), "");

    // Sampled afresh at the next tick, not reaped at once.
    workspace::reaper::tick(st, 210);
    EXPECT_EQ(st.samples.at("stuck").since, 210u);
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "front", "stuck"}));
}

// No workspace was launched here, so the tick finds no server and drops every sample, including
// one it never took.
TEST_F(Reaper, NoServerForgetsEverything) {
    workspace::reaper::State st;
    st.limit = 90;
    st.samples["old"] = {1, 2};
    workspace::reaper::tick(st, 60);
    EXPECT_TRUE(st.samples.empty());
}

// 5400s prints as idle_hours=1.5 and 21600s as 6.0. With the data folder missing the line still
// reaches stderr. Once reaper.log exists, lines are appended after its existing content, each
// starting with a number.
TEST(LogReap, AppendsOneLinePerReap) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path());
    std::string dir = home / "Library/Application Support/quiltmark";
    // Without the folder the line still goes to standard error.
    testing::internal::CaptureStderr();
    workspace::reaper::log_reap("ws", 3, 12, 5400);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(said, std::regex(R"(quiltmark reaper: \d+ reaped workspace=ws panes=3 rss_mb=12 idle_hours=1\.5\n)")))
        << said;
    test::write_file(dir + "/reaper.log", "earlier\n");
    testing::internal::CaptureStderr();
    workspace::reaper::log_reap("ws", 3, 12, 5400);
    workspace::reaper::log_reap("other", 1, 0, 21600);
    (void)testing::internal::GetCapturedStderr();
    std::string log = test::read_file(dir + "/reaper.log");
    EXPECT_TRUE(std::regex_match(log, std::regex("earlier\n\\d+ reaped workspace=ws panes=3 rss_mb=12 idle_hours=1\\.5\n"
                                                 "\\d+ reaped workspace=other panes=1 rss_mb=0 idle_hours=6\\.0\n")))
        << log;
}

TEST(LogReap, NeverWritesThroughALinkOrWaitsOnAFifo) {
    // A stuck open would end the test here rather than hang the run.
    ::alarm(30);
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path());
    std::string dir = home / "Library/Application Support/quiltmark";
    test::write_file(home / "elsewhere", "mine\n", 0600);
    std::filesystem::create_directories(dir);
    // reaper.log is first a link to a file outside the folder, then a FIFO with no reader. Neither
    // may receive the line, and elsewhere must still hold only "mine\n".
    std::filesystem::create_symlink(home / "elsewhere", dir + "/reaper.log");
    testing::internal::CaptureStderr();
    workspace::reaper::log_reap("ws", 1, 0, 3600);
    std::filesystem::remove(dir + "/reaper.log");
    ASSERT_EQ(::mkfifo((dir + "/reaper.log").c_str(), 0600), 0);
    workspace::reaper::log_reap("ws", 1, 0, 3600);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_file(home / "elsewhere"), "mine\n");
    ::alarm(0);
}
