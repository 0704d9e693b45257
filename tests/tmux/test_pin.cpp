// labels: tmux
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/tmux/pin.hpp"
#include "core/base/host.hpp"
#include "core/tmux/session_options.hpp"
#include "tests/support/recording_control.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/session_options.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::eventually;
namespace fs = std::filesystem;

namespace {

// Pin tests run on a private tmux server. They make TMPDIR a fresh folder, so the option copy's
// file can be checked, and share one recording control with every pin call.
class Pin : public ::testing::Test {
protected:
    test::TmuxEnv env;
    test::TempDir tmp{"qmp"};
    std::shared_ptr<test::RecordingControl> term = std::make_shared<test::RecordingControl>();

    void SetUp() override {
        // Makes TMPDIR point at tmp, so an empty tmp afterwards shows the copy file was deleted.
        env.env().set("TMPDIR", tmp.path());
    }

    // Fails the test on a non-zero tmux exit and names the arguments.
    std::string t(const std::vector<std::string>& args) {
        int code = 0;
        auto out = env.tmux(args, &code);
        EXPECT_EQ(code, 0) << debug_list(args);
        return out;
    }
    void grid() {
        // The grid is session "quiltmark" with windows __idle__, web and api. The -d flag keeps
        // each new window from being selected.
        t({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__"});
        for (auto n : {"web", "api"}) t({"new-window", "-d", "-t", "=quiltmark", "-n", n});
    }
    std::string id_of(const std::string& w) {
        // The "=" prefix asks tmux for an exact match, so "we" never matches "web".
        return t({"display-message", "-p", "-t", "=quiltmark:=" + w, "#{window_id}"});
    }
    // The trailing colon targets the pin session's current window, so this returns the window id
    // it shows.
    std::string pin_current() { return t({"display-message", "-p", "-t", "=quiltmark-pin:", "#{window_id}"}); }
    std::string split_call() {
        // The exact split command pin_set is expected to send: attach to the pin session on the
        // private socket.
        return "open_split " + std::string(host::tmux_program) + " -L quiltmark attach-session -t quiltmark-pin";
    }
};

// A control-mode client: counts as attached for as long as it lives.
struct ControlClient {
    FILE* f;
    // Opened for writing, so the client's stdin stays open and it stays attached until pclose.
    explicit ControlClient(const std::string& session) {
        f = ::popen(("/usr/bin/tmux -L quiltmark -C attach-session -t " + session + " >/dev/null").c_str(), "w");
    }
    ~ControlClient() { ::pclose(f); }
};

}  // namespace

// Each case fails before anything changes: first with no server, then with a wrong name, a name
// prefix and a window index. No pin session, no @qm_pin and no terminal call result.
TEST_F(Pin, NeedsTheGridAndAnExactWindowName) {
    auto r = tmux::pin_set("web", *term);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the grid is not running");

    grid();
    for (auto name : {"nope", "we", "1"}) {
        auto r2 = tmux::pin_set(name, *term);
        ASSERT_FALSE(r2) << name;
        EXPECT_EQ(r2.error(), std::string("no workspace window named ") + name);
    }
    EXPECT_FALSE(tmux::session_exists());
    EXPECT_EQ(tmux::gopt("@qm_pin"), std::nullopt);
    EXPECT_TRUE(term->calls().empty());
}

TEST_F(Pin, PinningMakesAGroupedSessionKeptOnTheWindow) {
    grid();
    // Applies the options as a launch would, so the pin builds on the main session's hooks and
    // options.
    ASSERT_TRUE(test::apply_session_options());
    // A value set only on the main session, to show that pin_set copies the session's own options
    // to the pin session.
    t({"set-option", "-t", "=quiltmark:", "display-time", "1234"});
    t({"set-option", "-w", "-t", "=quiltmark:=web", "@name", "Web App"});
    auto r = tmux::pin_set("web", *term);
    ASSERT_TRUE(r) << r.error();
    const std::string web = id_of("web");

    EXPECT_TRUE(tmux::session_exists());
    // "1 quiltmark" means the pin session is grouped with the main session, so they share its
    // windows.
    EXPECT_EQ(t({"display-message", "-p", "-t", "=quiltmark-pin:", "#{session_grouped} #{session_group}"}),
              "1 quiltmark");
    EXPECT_EQ(pin_current(), web);
    EXPECT_EQ(tmux::pin_window(), web);
    EXPECT_EQ(tmux::gopt("@qm_pin_session"), "quiltmark-pin");
    EXPECT_EQ(tmux::gopt("@qm_pin_roam"), "quiltmark");
    // The split answer "grid-term|pin-term" is split at the bar into the two terminal ids stored
    // here.
    EXPECT_EQ(tmux::gopt("@qm_roam_term"), "grid-term");
    EXPECT_EQ(tmux::gopt("@qm_pin_term"), "pin-term");
    EXPECT_EQ(term->calls(), std::vector<std::string>{split_call()});
    EXPECT_EQ(t({"show-options", "-gv", "window-size"}), "largest");
    EXPECT_EQ(t({"show-options", "-gwv", "aggressive-resize"}), "on");

    // The main session's own options were copied through a file that is gone again.
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark-pin:", "display-time"}), "1234");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    auto bar = t({"show-options", "-v", "-t", "=quiltmark-pin:", "status-format[0]"});
    EXPECT_TRUE(bar.starts_with("#[align=left]#[bg=#0a0a0a,fg=#7c3aed]")) << bar;
    EXPECT_NE(bar.find(" \u25c6 pinned \u00b7 #{=24:"), std::string::npos) << bar;
    EXPECT_EQ(bar.find("range=window"), std::string::npos) << bar;
    EXPECT_TRUE(bar.ends_with("#[align=right]#{T:status-right}")) << bar;
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark-pin:", "set-titles-string"}),
              "\u25c6 quiltmark \u00b7 pinned \u2014 #{?@name,#{@name},#W}");

    // The pin session goes back to its window whatever selects another.
    t({"select-window", "-t", "=quiltmark-pin:=api"});
    // Something inside tmux brings the pin session back after select-window, so the test polls
    // instead of checking at once.
    EXPECT_TRUE(eventually([&] { return pin_current() == web; }));

    auto st = tmux::pin_status();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, (tmux::PinState{"web", "Web App"}));
}

// With a client already attached to the pin session, moving the pin reuses the session. There is
// no second open_split, and the option set only on the pin session survives.
TEST_F(Pin, MovingThePinWhileATerminalShowsItOpensNoSecondSplit) {
    grid();
    ASSERT_TRUE(tmux::pin_set("web", *term));
    ControlClient client("quiltmark-pin");
    // Waits until tmux lists the control client before moving the pin.
    ASSERT_TRUE(eventually([&] { return !t({"list-clients", "-t", "=quiltmark-pin"}).empty(); }));
    t({"set-option", "-t", "=quiltmark-pin:", "display-time", "999"});

    auto r = tmux::pin_set("api", *term);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(term->calls(), std::vector<std::string>{split_call()});
    EXPECT_EQ(tmux::gopt("@qm_pin"), id_of("api"));
    EXPECT_EQ(pin_current(), id_of("api"));
    // The session was kept, so its own options were not copied again.
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark-pin:", "display-time"}), "999");
    t({"select-window", "-t", "=quiltmark-pin:=web"});
    EXPECT_TRUE(eventually([&] { return pin_current() == id_of("api"); }));
}

TEST_F(Pin, AFailingSplitLeavesThePinInPlace) {
    grid();
    // Makes open_split fail. Its text comes back unchanged as pin_set's error, while the pin
    // itself stays set with no pin terminal id stored.
    term->split_answer = fail("osascript: open the grid in Ghostty first (-2700)");
    auto r = tmux::pin_set("web", *term);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "osascript: open the grid in Ghostty first (-2700)");
    EXPECT_EQ(tmux::pin_window(), id_of("web"));
    EXPECT_EQ(tmux::gopt("@qm_pin_term"), std::nullopt);
}

// A TMPDIR that does not exist makes the option copy impossible, but pin_set still succeeds and
// pins the window.
TEST_F(Pin, UnusableTempFolderOnlySkipsTheOptionCopy) {
    grid();
    env.env().set("TMPDIR", tmp / "missing");
    auto r = tmux::pin_set("web", *term);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tmux::pin_window(), id_of("web"));
}

TEST_F(Pin, StopsAtTheFirstFailingStep) {
    grid();
    // FAKE_TMUX_FAIL picks the call the fixture's tmux script fails. The override sends every tmux
    // call through that script.
    env.env().set("FAKE_TMUX_FAIL", "set-titles-string");
    tmux::set_program_override(std::string(QM_TEST_FIXTURES) + "/bin/failing-tmux");
    auto r = tmux::pin_set("web", *term);
    // Cleared before the asserts, so a failed assertion cannot leave the override for later tests.
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("tmux [\"set-option\", \"-t\", \"=quiltmark-pin:\", \"set-titles-string\""))
        << r.error();
    EXPECT_TRUE(r.error().ends_with(" failed: injected failure\n")) << r.error();
    // A failure midway leaves @qm_pin unset and never reaches the terminal.
    EXPECT_EQ(tmux::gopt("@qm_pin"), std::nullopt);
    EXPECT_TRUE(term->calls().empty());
}

TEST_F(Pin, StatusReadsNamesAndReportsAVanishedWindow) {
    grid();
    // With nothing pinned, status is a success holding nullopt, not an error.
    auto none = tmux::pin_status();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(tmux::pin_set("web", *term));
    t({"set-option", "-w", "-t", "=quiltmark:=web", "@name", "my|odd|x"});
    auto st = tmux::pin_status();
    ASSERT_TRUE(st) << st.error();
    // A @name containing bars shifts the fields pin_status reads: it returns the name "odd" and
    // the display name "my", and the test fixes that result.
    EXPECT_EQ(*st, (tmux::PinState{"odd", "my"}));

    const std::string web = id_of("web");
    t({"kill-window", "-t", "=quiltmark:=web"});
    auto gone = tmux::pin_status();
    ASSERT_FALSE(gone);
    // The pin still holds the old window id, and status reports it as an error naming that id.
    EXPECT_EQ(gone.error(), "the pinned window " + web + " is gone");

    // The pin session ended outside the program: nothing is pinned.
    t({"kill-session", "-t", "=quiltmark-pin"});
    auto after = tmux::pin_status();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, std::nullopt);
    EXPECT_EQ(tmux::pin_window(), std::nullopt);
}

TEST_F(Pin, ClearUndoesEverythingAndClosesTheSplit) {
    grid();
    ASSERT_TRUE(tmux::pin_set("web", *term));
    // Clearing removes every pin option and the pin session, sets window-size and
    // aggressive-resize back to latest and off, and closes the pin terminal by its stored id.
    ASSERT_TRUE(tmux::pin_clear(*term));
    for (auto o : {"@qm_pin", "@qm_pin_session", "@qm_pin_roam", "@qm_pin_term", "@qm_roam_term"})
        EXPECT_EQ(tmux::gopt(o), std::nullopt) << o;
    EXPECT_FALSE(tmux::session_exists());
    EXPECT_EQ(t({"show-options", "-gv", "window-size"}), "latest");
    EXPECT_EQ(t({"show-options", "-gwv", "aggressive-resize"}), "off");
    EXPECT_EQ(term->calls(), (std::vector<std::string>{split_call(), "close pin-term"}));
    // The main session's hook no longer carries the pin branch.
    EXPECT_EQ(t({"show-hooks", "-t", "=quiltmark:"}).find("side pin"), std::string::npos);

    // A second clear succeeds without sending close again, so the call count stays at two.
    ASSERT_TRUE(tmux::pin_clear(*term));
    EXPECT_EQ(term->calls().size(), 2u);
}

TEST_F(Pin, ClearWithNoServerSucceeds) {
    // With no tmux server, clearing is a success and touches no terminal.
    ASSERT_TRUE(tmux::pin_clear(*term));
    EXPECT_TRUE(term->calls().empty());
}

TEST_F(Pin, FocusGoesThroughTheTerminalControl) {
    // A true focus answer succeeds. False gives msg_no_grid_window, and an error passes through
    // with its text.
    ASSERT_TRUE(tmux::focus_terminal(*term));
    term->focus_answer = false;
    auto nf = tmux::focus_terminal(*term);
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error(), tmux::msg_no_grid_window);
    term->focus_answer = fail("osascript: boom");
    EXPECT_EQ(tmux::focus_terminal(*term).error(), "osascript: boom");
}

TEST(PinOptions, CopyLinesForTheOtherSession) {
    // Each non-blank line, with a trailing \r dropped, becomes a set-option against the target.
    // Blank and whitespace-only lines are skipped, and quoted values stay as written.
    EXPECT_EQ(tmux::copy_session_options("status on\r\n\n   \nstatus-left \"a b\"\n", "=quiltmark-pin:"),
              "set-option -t =quiltmark-pin: status on\nset-option -t =quiltmark-pin: status-left \"a b\"\n");
    // Empty input gives empty output, whatever the target.
    EXPECT_EQ(tmux::copy_session_options("", "s"), "");
}
