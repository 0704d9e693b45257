/*
 * Tests the terminal control layer: Ghostty control through AppleScript, the fallback used without
 * a display, the choice between them by DISPLAY, and the size of the grid's window. The
 * AppleScript fixture points each tool path of its control at fake programs and clears every FAKE_
 * variable. Each test then sets only the output, exit code, kill or stderr it needs. Each run of a
 * fake is appended to a log file, so tests compare the script text that was actually passed.
 */
#include <gtest/gtest.h>

#include "core/base/host.hpp"
#include "platform/terminal.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

const std::string bin = std::string(QM_TEST_FIXTURES) + "/bin";

class AppleScript : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv env;
    // Tool paths differ by call: open_window fails when osascript_on_path is missing, while
    // focus_grid fails when osascript is missing.
    platform::AppleScriptControl osa;
    std::string log = dir / "osa.log";

    void SetUp() override {
        osa.osascript = bin + "/fake-osascript";
        osa.osascript_on_path = bin + "/fake-osascript";
        osa.pgrep = bin + "/fake-pgrep";
        env.set("FAKE_OSASCRIPT_LOG", log);
        // Cleared so a value left in the outer environment cannot change what a fake answers.
        for (auto v : {"FAKE_OSASCRIPT_OUT", "FAKE_OSASCRIPT_ERR", "FAKE_OSASCRIPT_CODE", "FAKE_OSASCRIPT_KILL", "FAKE_PGREP_CODE"})
            env.unset(v);
    }
    // Holds every fake run since SetUp in order, each as its arguments one per line followed by
    // "--".
    std::string recorded() { return test::read_file(log); }
};

}  // namespace

TEST(AppleScriptEscape, BackslashesFirstThenQuotes) {
    // Backslashes must be doubled before quotes are escaped; otherwise the backslash added for the
    // quote would be doubled too. Single quotes pass through unchanged.
    EXPECT_EQ(platform::applescript_escape(R"(a\"b)"), R"(a\\\"b)");
    EXPECT_EQ(platform::applescript_escape("plain 'x'"), "plain 'x'");
}

TEST_F(AppleScript, NewWindowRunsTheEscapedCommand) {
    ASSERT_TRUE(osa.open_window("tmux attach \"x\\y\""));
    EXPECT_EQ(recorded(),
              "-e\ntell application \"Ghostty\"\nnew window with configuration {command:\"tmux attach "
              "\\\"x\\\\y\\\"\"}\nactivate\nend tell\n--\n");

    // A nonzero exit shows as Some(code), and a kill by signal shows as None. A missing program
    // gives the system's error text.
    env.set("FAKE_OSASCRIPT_CODE", "3");
    EXPECT_EQ(osa.open_window("x").error(), "open Ghostty window: osascript exited Some(3)");
    env.unset("FAKE_OSASCRIPT_CODE");
    env.set("FAKE_OSASCRIPT_KILL", "1");
    EXPECT_EQ(osa.open_window("x").error(), "open Ghostty window: osascript exited None");
    osa.osascript_on_path = dir / "missing-osascript";
    EXPECT_TRUE(osa.open_window("x").error().starts_with("open Ghostty window: No such file or directory"));
}

TEST_F(AppleScript, PinSplitScriptAndAnswer) {
    // Padded output comes back trimmed: the focused terminal's id and the new split's id, joined
    // by "|".
    env.set("FAKE_OSASCRIPT_OUT", "  term-1|term-2 ");
    auto r = osa.open_split("/opt/homebrew/bin/tmux -L quiltmark attach-session -t quiltmark-pin");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "term-1|term-2");
    EXPECT_EQ(recorded(),
              "-e\n"
              "tell application \"Ghostty\"\n"
              "set ws to (every window whose name starts with \"\u25c6 quiltmark\")\n"
              "if (count of ws) is 0 then error \"open the grid in Ghostty first\"\n"
              "set rt to focused terminal of selected tab of (item 1 of ws)\n"
              "set cfg to new surface configuration\n"
              "set command of cfg to \"/opt/homebrew/bin/tmux -L quiltmark attach-session -t quiltmark-pin\"\n"
              "set pt to split rt direction right with configuration cfg\n"
              "focus rt\n"
              "return (id of rt) & \"|\" & (id of pt)\n"
              "end tell\n--\n");

    // Unlike open_window, a failure here is reported as "osascript: " plus the trimmed stderr,
    // with no exit code.
    env.set("FAKE_OSASCRIPT_CODE", "1");
    env.set("FAKE_OSASCRIPT_ERR", "  execution error: open the grid in Ghostty first (-2700)\n");
    EXPECT_EQ(osa.open_split("x").error(), "osascript: execution error: open the grid in Ghostty first (-2700)");
}

TEST_F(AppleScript, FocusAsksPgrepFirst) {
    // A pgrep exit of 1 means no ghostty process, so focus_grid answers false without running any
    // AppleScript.
    env.set("FAKE_PGREP_CODE", "1");
    auto r = osa.focus_grid();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(recorded(), "-x ghostty\n");  // no AppleScript ran

    env.set("FAKE_PGREP_CODE", "0");
    struct Case {
        const char* out;
        bool found;
    } cases[] = {{"2", true}, {"+1", true}, {"0", false}, {"-1", false}, {"x", false}, {"", false}};
    for (const auto& c : cases) {
        env.set("FAKE_OSASCRIPT_OUT", c.out);
        auto f = osa.focus_grid();
        ASSERT_TRUE(f) << c.out;
        EXPECT_EQ(*f, c.found) << c.out;
    }
    EXPECT_NE(recorded().find("-e\n"
                              "tell application \"Ghostty\"\n"
                              "    set ws to (every window whose name starts with \"\u25c6 quiltmark\")\n"
                              "    if (count of ws) is 0 then return 0\n"
                              "    activate\n"
                              "    activate window (item 1 of ws)\n"
                              "    return (count of ws)\n"
                              "end tell\n--\n"),
              std::string::npos)
        << recorded();

    // A failed focus carries the exit code, the stderr and a hint toward the Automation
    // permission.
    env.set("FAKE_OSASCRIPT_CODE", "1");
    env.set("FAKE_OSASCRIPT_ERR", "not allowed (-1743)");
    EXPECT_EQ(osa.focus_grid().error(),
              "osascript exited Some(1): not allowed (-1743) \u2014 grant Automation permission in System Settings "
              "\u203a Privacy & Security \u203a Automation");
    osa.osascript = dir / "missing";
    EXPECT_TRUE(osa.focus_grid().error().starts_with("osascript: No such file"));
}

// Ghostty shows the pin as a split of the grid's window: no window of its own to raise.
TEST_F(AppleScript, ThePinHasNoWindowOfItsOwn) {
    auto r = osa.focus_pin();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(recorded(), "");
}

TEST_F(AppleScript, CloseByTerminalId) {
    // The id is escaped and quoted as an AppleScript string, so its own quotes become \".
    osa.close("id \"7\"");
    EXPECT_EQ(recorded(), "-e\ntell application \"Ghostty\" to close terminal id \"id \\\"7\\\"\"\n--\n");
}

TEST_F(AppleScript, OsascriptAnswersTrimmedOutputOrTheReason) {
    env.set("FAKE_OSASCRIPT_OUT", " ok \n");
    EXPECT_EQ(platform::osascript("return 1", osa.osascript), "ok");
    env.set("FAKE_OSASCRIPT_CODE", "2");
    env.set("FAKE_OSASCRIPT_ERR", " bad ");
    EXPECT_EQ(platform::osascript("x", osa.osascript).error(), "osascript: bad");
    // A program that cannot be started still yields an error with the "osascript: " prefix.
    EXPECT_TRUE(platform::osascript("x", dir / "none").error().starts_with("osascript: "));
}

TEST(NoDisplay, SaysHowToAttachByHand) {
    platform::NoDisplayControl c;
    auto w = c.open_window("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "no graphical display to open a terminal on (DISPLAY is not set); attach by hand with "
                         "\"tmux -L quiltmark attach -t quiltmark\"");
    EXPECT_NE(c.open_split("x").error().find("\"tmux -L quiltmark attach -t quiltmark-pin\""), std::string::npos);
    // Focusing the grid fails with the same attach-by-hand message, while focus_pin simply answers
    // false.
    EXPECT_EQ(c.focus_grid().error(), w.error());
    EXPECT_EQ(c.focus_pin(), false);
}

TEST(TerminalSelection, FollowsTheDisplay) {
    test::ScopedEnv env;
    // Skipped on macOS. An empty DISPLAY is treated like an unset one.
    if (host::is_macos) GTEST_SKIP();
    env.unset("DISPLAY");
    EXPECT_NE(dynamic_cast<platform::NoDisplayControl*>(platform::host_terminal().get()), nullptr);
    env.set("DISPLAY", "");
    EXPECT_NE(dynamic_cast<platform::NoDisplayControl*>(platform::host_terminal().get()), nullptr);
    env.set("DISPLAY", ":99");
    EXPECT_NE(dynamic_cast<platform::X11Control*>(platform::host_terminal().get()), nullptr);
}

TEST(GridTerminalSize, CentredInsideTheWorkArea) {
    using x11::PixelRect;
    // Panels left out.
    EXPECT_EQ(platform::grid_terminal_rect({0, 27, 1920, 1053}), (PixelRect{96, 80, 1728, 947}));
    EXPECT_EQ(platform::grid_terminal_rect({0, 0, 1280, 800}), (PixelRect{64, 40, 1152, 720}));
}
