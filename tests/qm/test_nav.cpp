// labels: tmux
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tmux/tmux.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::eventually;
using test::qm_run;

namespace {

struct Window {
    test::TmuxEnv tmux;
    test::TempDir work{"qmw"};
    std::string a, b;
    explicit Window(const std::string& cmd = "sleep 600") {
        tmux.env().unset("QM_ATTENTION_STATE");
        tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-x", "160", "-y", "48", "-n", "api", cmd});
        tmux.tmux({"split-window", "-h", "-t", "quiltmark:api", "sleep 600"});
        tmux.tmux({"select-layout", "-t", "quiltmark:api", "even-horizontal"});
        a = tmux.tmux({"display-message", "-p", "-t", "quiltmark:api.0", "#{pane_id}"});
        b = tmux.tmux({"display-message", "-p", "-t", "quiltmark:api.1", "#{pane_id}"});
    }
    std::string fmt(const std::string& target, const std::string& f) {
        return tmux.tmux({"display-message", "-p", "-t", target, f});
    }
};

}  // namespace

TEST(QmNav, LazyStartRunsTheRealCommandOnceInItsFolder) {
    Window w;
    std::string out = w.work / "started";
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cmd", "sh -c 'pwd > " + out + "; sleep 600'"});
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cwd", w.work.path()});
    auto r = qm_run({"lazy-start", w.b});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    EXPECT_EQ(test::read_file(out), w.work.path() + "\n");
    EXPECT_EQ(w.tmux.tmux({"show-options", "-p", "-q", "-v", "-t", w.b, "@qm_lazy_cmd"}), "");
    std::string pid = w.fmt(w.b, "#{pane_pid}");
    ASSERT_TRUE(qm_run({"lazy-start", w.b}).ok());
    EXPECT_EQ(w.fmt(w.b, "#{pane_pid}"), pid);
    // A pane that was never idle is left alone.
    std::string pid_a = w.fmt(w.a, "#{pane_pid}");
    ASSERT_TRUE(qm_run({"lazy-start", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_pid}"), pid_a);
}

TEST(QmNav, SizeHalfFollowsFocusAndRestoresTheSavedLayout) {
    Window w;
    std::string before = w.fmt("quiltmark:api", "#{window_layout}");
    ASSERT_TRUE(qm_run({"size", "half", "-t", w.a}).ok());
    EXPECT_NE(w.fmt("quiltmark:api", "#{window_layout}"), before);
    EXPECT_EQ(w.fmt(w.a, "#{pane_width}"), "80");
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_layout}"), before);
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_pane}"), w.a);

    ASSERT_TRUE(qm_run({"size", "spot", "-t", w.b}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_pane}"), w.b);
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_layout}"), before);

    ASSERT_TRUE(qm_run({"size", "restore", "-t", w.b}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_layout}"), before);
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_layout}#{@qm_size_pane}"), "");

    // Without a temporary resize, focus changes nothing.
    ASSERT_TRUE(qm_run({"size", "spot", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_layout}"), before);

    // A window that asks not to grow gets its layout back when focus moves.
    ASSERT_TRUE(qm_run({"size", "half", "-t", w.a}).ok());
    w.tmux.tmux({"set-option", "-w", "-t", "quiltmark:api", "@qm_size_skip_grow", "1"});
    ASSERT_TRUE(qm_run({"size", "spot", "-t", w.b}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_layout}"), before);

    ASSERT_TRUE(qm_run({"size", "full", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_zoomed_flag}"), "1");
    ASSERT_TRUE(qm_run({"size", "half", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_zoomed_flag}"), "0");
}

TEST(QmNav, ViewingShowsWhatTheAgentDoesAndSetsTheWindowNote) {
    Window w;
    test::write_file(w.tmux.home() + "/.claude/qm-attention/progress/" + w.a.substr(1) + ".json",
                     R"({"ts":1700000000,"tool":"Edit","detail":"/src/#api/main.cpp","cwd":"/src","todos":{"total":4,"done":1,"doing":null,"items":[]}})"
                     "\n");
    w.tmux.env().set("TMUX_PANE", w.a);
    auto r = qm_run({"viewing"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "● Edit main.cpp 1/4 \n");
    w.tmux.env().set("TMUX_PANE", w.b);
    EXPECT_EQ(qm_run({"viewing"}).out, "");

    ASSERT_TRUE(qm_run({"viewing", "set", "PR #12", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_viewing}"), "PR #12");
    ASSERT_TRUE(qm_run({"viewing", "clear", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_viewing}"), "");
}

TEST(QmNav, BottomTurnsCopyModeOnAndOff) {
    Window w("sh -c 'seq 1 200; sleep 600'");
    ASSERT_TRUE(qm_run({"bottom", "--turn", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "1");
    ASSERT_TRUE(qm_run({"bottom", "--turn", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "0");
    ASSERT_TRUE(qm_run({"bottom", "--page", "up", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "1");
    EXPECT_NE(w.fmt(w.a, "#{scroll_position}"), "0");
    ASSERT_TRUE(qm_run({"bottom", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "0");
}

TEST(QmNav, GrabCopiesTheScreenOrOneRow) {
    Window w("sh -c 'printf \"alpha\\n  beta  \\n\"; sleep 600'");
    ASSERT_TRUE(eventually([&] { return w.tmux.tmux({"capture-pane", "-p", "-t", w.a}).find("beta") != std::string::npos; }));
    ASSERT_TRUE(qm_run({"grab", "--at", w.a, "1"}).ok());
    EXPECT_EQ(w.tmux.tmux({"show-buffer"}), "beta");
    auto r = qm_run({"grab", w.a});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "copied 2 lines from " + w.a + " (paste with prefix ])\n");
    EXPECT_EQ(w.tmux.tmux({"show-buffer"}), "alpha\n  beta");
    auto bad = qm_run({"grab", "--at", w.a, "500"});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.err, "qm grab: row 500 is outside the pane\n");
}

TEST(QmNav, PopUpVerbsEndWithoutATerminal) {
    Window w;
    for (auto args : std::vector<std::vector<std::string>>{{"keys"}, {"snap"}, {"files", w.a}, {"jump"}}) {
        auto r = qm_run(args);
        EXPECT_TRUE(r.ok()) << args[0] << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << args[0];
    }
    EXPECT_TRUE(qm_run({"repaint"}).ok());
}

TEST(QmNav, JumpGoesToThePickedWaitingPane) {
    Window w;
    ASSERT_TRUE(qm_run({"attention", "hook", "input", "--pane", w.b}, "Continue?").ok());
    w.tmux.tmux({"select-pane", "-t", w.a});
    auto r = qm_run({"jump"}, "1\n");
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("1  input  api  " + w.b + "  Continue?"), std::string::npos) << r.out;
    EXPECT_EQ(w.fmt("quiltmark:", "#{pane_id}"), w.b);
    EXPECT_FALSE(qm_run({"jump"}, "4\n").ok());
}

// The pin session shares the main session's windows and was used last, so a
// pane id alone would name it; the picked pane still shows in the grid.
TEST(QmNav, JumpShowsThePaneInTheGridWhileAWindowIsPinned) {
    Window w;
    ASSERT_TRUE(qm_run({"attention", "hook", "input", "--pane", w.b}, "Continue?").ok());
    w.tmux.tmux({"new-window", "-t", "quiltmark", "-n", "ops", "sleep 600"});
    w.tmux.tmux({"new-session", "-d", "-t", "=quiltmark", "-s", "quiltmark-pin"});
    w.tmux.tmux({"select-window", "-t", "=quiltmark-pin:" + w.fmt(w.b, "#{window_id}")});
    auto r = qm_run({"jump"}, "1\n");
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(w.fmt("quiltmark:", "#{pane_id}"), w.b);
}

TEST(QmNav, ALazyPaneStartsInAFolderNamedLikeAFormat) {
    Window w("sh -c 'sleep 600'");
    const std::string dir = w.work / "h#(echo x)#{pane_id}";
    std::filesystem::create_directories(dir);
    const std::string out = w.work / "started";
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cmd", "sh -c 'pwd > " + out + "; sleep 600'"});
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cwd", dir});
    ASSERT_EQ(w.tmux.tmux({"show-options", "-p", "-v", "-t", w.b, "@qm_lazy_cwd"}), dir);
    auto r = qm_run({"lazy-start", w.b});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    EXPECT_EQ(test::read_file(out), dir + "\n");
}

TEST(QmNav, TextsEndingInASemicolonArriveWhole) {
    Window w("sh -c 'printf \"alpha\\n  beta;  \\n\"; sleep 600'");
    // A pane that starts lazily: command and folder both end in ';'.
    const std::string dir = w.work / "d;";
    std::filesystem::create_directories(dir);
    const std::string out = w.work / "started";
    const std::string cmd = "pwd > '" + out + "'; sleep 600;";
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cmd", tmux::tmux_literal(cmd)});
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cwd", tmux::tmux_literal(dir)});
    ASSERT_EQ(w.tmux.tmux({"show-options", "-p", "-v", "-t", w.b, "@qm_lazy_cwd"}), dir);
    auto r = qm_run({"lazy-start", w.b});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    EXPECT_EQ(test::read_file(out), dir + "\n");
    EXPECT_EQ(w.fmt(w.b, "#{pane_start_command}"), "\"" + cmd + "\"");

    ASSERT_TRUE(qm_run({"viewing", "set", "step 2;", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_viewing}"), "step 2;");

    ASSERT_TRUE(eventually([&] { return w.tmux.tmux({"capture-pane", "-p", "-t", w.a}).find("beta;") != std::string::npos; }));
    ASSERT_TRUE(qm_run({"grab", "--at", w.a, "1"}).ok());
    EXPECT_EQ(w.tmux.tmux({"show-buffer"}), "beta;");
}
