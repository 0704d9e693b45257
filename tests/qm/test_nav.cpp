// labels: tmux
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/testenv.hpp"
#include "tools/qm/verbs.hpp"

using namespace qm;
using test::eventually;
using test::qm_run;

namespace {

// A 160 by 48 session with two panes side by side in an even layout; a runs cmd, b sleeps, and
// both hold pane ids.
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

// The tool run with a terminal on standard input, and on standard output too
// when `tty_out` (a pop-up), else a pipe (`qm keys | head`). Reads what it
// writes; `answer` is typed once the output holds `prompt`.
struct TtyRun {
    std::string out;
    int status = -1;  // the exit status; -1 when it had to be killed
};
// The pseudo-terminal pair is set up before the fork so that the child can take the slave side as
// its terminal.
TtyRun run_on_tty(const std::vector<std::string>& args, bool tty_out, const std::string& prompt = "",
                  const std::string& answer = "") {
    TtyRun r;
    // Every descriptor is opened close-on-exec, so after exec the child keeps only the three that
    // dup2 set as 0, 1 and 2.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::string> argv_s{test::qm_path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(slave, 0);
        ::dup2(tty_out ? slave : pipe_fds[1], 1);
        // Standard error goes to /dev/null so only standard output is captured; exit 127 marks an
        // exec that failed.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ::close(slave);
    const int from = tty_out ? master : pipe_fds[0];
    // With no answer to type, answered starts true and nothing is written.
    bool answered = answer.empty();
    bool ended = false;  // the pipe's end, or the terminal's last user gone
    // A guard only: a run that never ends is killed so the test can fail.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{from, POLLIN, 0};
        // A read returning 0 or an error, as the master gives once the slave has no user left,
        // marks the end; afterwards the loop only sleeps 10 ms between status checks.
        if (!ended && ::poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n > 0) r.out.append(buf, static_cast<size_t>(n));
            else ended = true;
        } else if (ended) {
            ::usleep(10000);
        }
        // The answer is typed by writing to the master, which the child reads as terminal input
        // once the prompt has appeared.
        if (!answered && r.out.find(prompt) != std::string::npos)
            answered = ::write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            // A child ended by a signal reports -1, just like one killed here.
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid = -1;
            // What a pipe still holds is read to its end; a terminal's last
            // output was read before the answer that ended the run.
            if (!tty_out && !ended) {
                char buf[4096];
                // These reads return 0 once the exited child's write end is closed, so the drain
                // cannot block.
                for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
            }
            break;
        }
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(pipe_fds[0]);
    ::close(master);
    return r;
}

}  // namespace

TEST(QmNav, LazyStartRunsTheRealCommandOnceInItsFolder) {
    Window w;
    std::string out = w.work / "started";
    // The lazy options hold the command to run and its folder; lazy-start runs the command in that
    // folder and then clears the command option.
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cmd", "sh -c 'pwd > " + out + "; sleep 600'"});
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cwd", w.work.path()});
    auto r = qm_run({"lazy-start", w.b});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    EXPECT_EQ(test::read_file(out), w.work.path() + "\n");
    EXPECT_EQ(w.tmux.tmux({"show-options", "-p", "-q", "-v", "-t", w.b, "@qm_lazy_cmd"}), "");
    std::string pid = w.fmt(w.b, "#{pane_pid}");
    // A second lazy-start keeps the same pane process, so the command ran only once.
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
    // Half of a 160-column window gives this pane 80 columns; the layout before and the resized
    // pane are saved in window options.
    ASSERT_TRUE(qm_run({"size", "half", "-t", w.a}).ok());
    EXPECT_NE(w.fmt("quiltmark:api", "#{window_layout}"), before);
    EXPECT_EQ(w.fmt(w.a, "#{pane_width}"), "80");
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_layout}"), before);
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_pane}"), w.a);

    // Focus moving to b resizes for b but keeps the originally saved layout, not the resized one.
    ASSERT_TRUE(qm_run({"size", "spot", "-t", w.b}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_pane}"), w.b);
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_layout}"), before);

    // Restore puts the saved layout back and clears both options.
    ASSERT_TRUE(qm_run({"size", "restore", "-t", w.b}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_layout}"), before);
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_size_layout}#{@qm_size_pane}"), "");

    // Without a temporary resize, focus changes nothing.
    ASSERT_TRUE(qm_run({"size", "spot", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_layout}"), before);

    // A window that asks not to grow gets its layout back when focus moves.
    ASSERT_TRUE(qm_run({"size", "half", "-t", w.a}).ok());
    // With @qm_size_skip_grow set, moving focus restores the saved layout instead of resizing for
    // b.
    w.tmux.tmux({"set-option", "-w", "-t", "quiltmark:api", "@qm_size_skip_grow", "1"});
    ASSERT_TRUE(qm_run({"size", "spot", "-t", w.b}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_layout}"), before);

    // full zooms the pane, and half afterwards unzooms it.
    ASSERT_TRUE(qm_run({"size", "full", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_zoomed_flag}"), "1");
    ASSERT_TRUE(qm_run({"size", "half", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{window_zoomed_flag}"), "0");
}

// tmux's answer for the window's size read strictly: an answer that is not
// four words with numbers where numbers go changes nothing (read as zeros it
// would size the pane down to one cell).
TEST(QmNav, SizeHalfActsOnlyOnAWindowSizeItCouldRead) {
    test::TempDir dir{"qmt"};
    // tmux can only answer numbers here; a stand-in answers what it is given.
    test::write_file(dir / "tmux",
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$*\" >> '" + (dir / "calls") + "'\n"
                     "for a in \"$@\"; do last=$a; done\n"
                     "case $last in\n"
                     "  *window_zoomed_flag*) echo 0 ;;\n"
                     "  *window_width*) cat '" + (dir / "answer") + "' ;;\n"
                     "esac\n",
                     0755);
    tmux::set_program_override(dir / "tmux");
    struct Case {
        std::string answer;
        bool read;
    };
    const Case cases[] = {
        {"160 48 a1b2,160x48,0,0{80x48,0,0,1,79x48,81,0,2} 2\n", true},
        {"\n", false},
        {"x 48 tiled 2\n", false},
        {"160 -48 tiled 2\n", false},
        {"160 48 tiled two\n", false},
        {"160 48 tiled\n", false},
        {"160 48 tiled 2 more\n", false},
        {"160 48 tiled 99999999999\n", false},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "answer", c.answer);
        test::write_file(dir / "calls", "");
        tool::Args a;
        a.pos = {"half"};
        a.opts = {{"-t", "%1"}};
        auto r = tool::verb::size(a);
        std::string calls = test::read_file(dir / "calls");
        if (c.read) {
            EXPECT_TRUE(r) << debug_quote(c.answer) << ": " << (r ? "" : r.error());
            EXPECT_NE(calls.find("resize-pane -t %1 -x 80 -y 24"), std::string::npos) << calls;
        } else {
            EXPECT_FALSE(r) << debug_quote(c.answer);
            if (!r) {
                EXPECT_TRUE(r.error().starts_with("could not read the window's size")) << r.error();
            }
            // A rejected answer must lead to no resize and no option write.
            EXPECT_EQ(calls.find("resize-pane"), std::string::npos) << debug_quote(c.answer) << "\n" << calls;
            EXPECT_EQ(calls.find("set-option"), std::string::npos) << debug_quote(c.answer) << "\n" << calls;
        }
    }
    // Resetting the override sends later tmux calls to the real program again.
    tmux::set_program_override("");
}

TEST(QmNav, ViewingShowsWhatTheAgentDoesAndSetsTheWindowNote) {
    Window w;
    test::write_file(w.tmux.home() + "/.claude/qm-attention/progress/" + w.a.substr(1) + ".json",
                     R"({"ts":1700000000,"tool":"Edit","detail":"/src/#api/main.cpp","cwd":"/src","todos":{"total":4,"done":1,"doing":null,"items":[]}})"
                     "\n");
    w.tmux.env().set("TMUX_PANE", w.a);
    auto r = qm_run({"viewing"});
    ASSERT_TRUE(r.ok());
    // The line shows the file name only, not its path, and done over total as 1/4.
    EXPECT_EQ(r.out, "● Edit main.cpp 1/4 \n");
    w.tmux.env().set("TMUX_PANE", w.b);
    // Pane b has no progress record, so nothing is printed.
    EXPECT_EQ(qm_run({"viewing"}).out, "");

    ASSERT_TRUE(qm_run({"viewing", "set", "PR #12", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_viewing}"), "PR #12");
    ASSERT_TRUE(qm_run({"viewing", "clear", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_viewing}"), "");
}

TEST(QmNav, BottomTurnsCopyModeOnAndOff) {
    // The printed 200 lines give pane a scrollback to page into.
    Window w("sh -c 'seq 1 200; sleep 600'");
    ASSERT_TRUE(qm_run({"bottom", "--turn", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "1");
    ASSERT_TRUE(qm_run({"bottom", "--turn", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "0");
    // Paging up enters copy mode and leaves the view scrolled, and a plain bottom leaves copy mode
    // again.
    ASSERT_TRUE(qm_run({"bottom", "--page", "up", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "1");
    EXPECT_NE(w.fmt(w.a, "#{scroll_position}"), "0");
    ASSERT_TRUE(qm_run({"bottom", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt(w.a, "#{pane_in_mode}"), "0");
}

TEST(QmNav, GrabCopiesTheScreenOrOneRow) {
    Window w("sh -c 'printf \"alpha\\n  beta  \\n\"; sleep 600'");
    ASSERT_TRUE(eventually([&] { return w.tmux.tmux({"capture-pane", "-p", "-t", w.a}).find("beta") != std::string::npos; }));
    // Row 1 is the second line, "  beta  ", which is copied with its spaces trimmed on both sides.
    ASSERT_TRUE(qm_run({"grab", "--at", w.a, "1"}).ok());
    EXPECT_EQ(w.tmux.tmux({"show-buffer"}), "beta");
    auto r = qm_run({"grab", w.a});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "copied 2 lines from " + w.a + " (paste with prefix ])\n");
    // The whole-screen copy keeps the indent but drops the trailing spaces and the blank rows
    // below, hence "2 lines".
    EXPECT_EQ(w.tmux.tmux({"show-buffer"}), "alpha\n  beta");
    auto bad = qm_run({"grab", "--at", w.a, "500"});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.err, "qm grab: row 500 is outside the pane\n");
}

TEST(QmNav, PopUpVerbsEndWithoutATerminal) {
    Window w;
    // Without a terminal each pop-up verb prints its text and ends at once with status 0.
    for (auto args : std::vector<std::vector<std::string>>{{"keys"}, {"snap"}, {"files", w.a}, {"jump"}}) {
        auto r = qm_run(args);
        EXPECT_TRUE(r.ok()) << args[0] << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << args[0];
    }
    EXPECT_TRUE(qm_run({"repaint"}).ok());
}

// A pop-up keeps its text up until Enter; the same verb piped elsewhere from
// a terminal (`qm keys | head`) ends at once.
TEST(QmNav, PopUpVerbsWaitForEnterOnlyWhenBothEndsAreATerminal) {
    auto piped = run_on_tty({"keys"}, false);
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out.starts_with("quiltmark keys\n")) << piped.out;
    EXPECT_EQ(piped.out.find("(Enter closes)"), std::string::npos) << piped.out;

    // Both ends on the terminal: the prompt appears and the typed Enter ends the run.
    auto popup = run_on_tty({"keys"}, true, "(Enter closes)", "\n");
    EXPECT_EQ(popup.status, 0);
    EXPECT_NE(popup.out.find("(Enter closes)"), std::string::npos) << popup.out;
}

TEST(QmNav, JumpGoesToThePickedWaitingPane) {
    Window w;
    ASSERT_TRUE(qm_run({"attention", "hook", "input", "--pane", w.b}, "Continue?").ok());
    w.tmux.tmux({"select-pane", "-t", w.a});
    // Standard input picks entry 1; the list row shows index, kind, window, pane and question.
    auto r = qm_run({"jump"}, "1\n");
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("1  input  api  " + w.b + "  Continue?"), std::string::npos) << r.out;
    EXPECT_EQ(w.fmt("quiltmark:", "#{pane_id}"), w.b);
    // There is no entry 4, so the pick fails.
    EXPECT_FALSE(qm_run({"jump"}, "4\n").ok());
}

// The pin session shares the main session's windows and was used last, so a
// pane id alone would name it; the picked pane still shows in the grid.
TEST(QmNav, JumpShowsThePaneInTheGridWhileAWindowIsPinned) {
    Window w;
    ASSERT_TRUE(qm_run({"attention", "hook", "input", "--pane", w.b}, "Continue?").ok());
    w.tmux.tmux({"new-window", "-t", "quiltmark", "-n", "ops", "sleep 600"});
    // The grouped session shares quiltmark's windows, and selecting b's window there makes the pin
    // session the one used last.
    w.tmux.tmux({"new-session", "-d", "-t", "=quiltmark", "-s", "quiltmark-pin"});
    w.tmux.tmux({"select-window", "-t", "=quiltmark-pin:" + w.fmt(w.b, "#{window_id}")});
    auto r = qm_run({"jump"}, "1\n");
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(w.fmt("quiltmark:", "#{pane_id}"), w.b);
}

TEST(QmNav, ALazyPaneStartsInAFolderNamedLikeAFormat) {
    Window w("sh -c 'sleep 600'");
    // The folder name holds tmux format syntax; it must reach the shell literally, not be expanded
    // by tmux.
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
    // tmux reads an argument ending in ';' as a command separator, so the values go through
    // tmux_literal to arrive whole.
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cmd", tmux::tmux_literal(cmd)});
    w.tmux.tmux({"set-option", "-p", "-t", w.b, "@qm_lazy_cwd", tmux::tmux_literal(dir)});
    ASSERT_EQ(w.tmux.tmux({"show-options", "-p", "-v", "-t", w.b, "@qm_lazy_cwd"}), dir);
    auto r = qm_run({"lazy-start", w.b});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    EXPECT_EQ(test::read_file(out), dir + "\n");
    // The pane's start command is expected to show the whole text, semicolon included, in quotes.
    EXPECT_EQ(w.fmt(w.b, "#{pane_start_command}"), "\"" + cmd + "\"");

    ASSERT_TRUE(qm_run({"viewing", "set", "step 2;", "-t", w.a}).ok());
    EXPECT_EQ(w.fmt("quiltmark:api", "#{@qm_viewing}"), "step 2;");

    ASSERT_TRUE(eventually([&] { return w.tmux.tmux({"capture-pane", "-p", "-t", w.a}).find("beta;") != std::string::npos; }));
    // The grabbed row keeps its trailing semicolon.
    ASSERT_TRUE(qm_run({"grab", "--at", w.a, "1"}).ok());
    EXPECT_EQ(w.tmux.tmux({"show-buffer"}), "beta;");
}
