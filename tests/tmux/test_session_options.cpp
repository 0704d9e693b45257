// labels: tmux slow threads
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <pty.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/tmux/session_options.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/session_options.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::eventually;
namespace fs = std::filesystem;

namespace {

// The fixtures folder, fixed at build time by QM_TEST_FIXTURES.
const std::string fixtures = QM_TEST_FIXTURES;

// A terminal client on a pseudo-terminal, so that keys go through tmux's key
// tables exactly as a user's typing does.
class PtyClient {
public:
    explicit PtyClient(const std::string& session) {
        // A 160x40 terminal, the same size the sessions below are made with.
        struct winsize ws {};
        ws.ws_row = 40;
        ws.ws_col = 160;
        // forkpty makes the pseudo-terminal the child's controlling terminal. The parent reads
        // what tmux draws and writes keys through fd_.
        pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            ::setenv("TERM", "xterm-256color", 1);
            ::execl("/usr/bin/tmux", "tmux", "-L", "quiltmark", "attach-session", "-t", session.c_str(), nullptr);
            ::_exit(127);
        }
        // A background reader collects all that tmux draws, so shows() can search it. mu_ guards
        // out_ against output() on the test thread.
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd_, buf, sizeof buf);
                // Stops at end of file or an error, which comes once the client has exited.
                if (n <= 0) break;
                std::lock_guard lock(mu_);
                out_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~PtyClient() {
        ::kill(pid_, SIGHUP);
        // SIGHUP ends the client as a closed terminal would. waitpid reaps it before the reader is
        // joined.
        int st = 0;
        ::waitpid(pid_, &st, 0);
        // With the client gone the reader sees the end of the terminal; the
        // descriptor is closed only once nothing reads it any more.
        reader_.join();
        ::close(fd_);
    }
    // Keys that reach tmux within its assume-paste-time of each other count
    // as a paste and skip the key bindings; nobody types that fast, so wait
    // as a hand would.
    void press(const std::string& bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!::write(fd_, bytes.data(), bytes.size());
    }
    // Returns a copy under the lock, because the reader may still be appending.
    std::string output() {
        std::lock_guard lock(mu_);
        return out_;
    }
    bool shows(const std::string& text) {
        // Searches all output so far, including screens since redrawn, so text shown once counts.
        return eventually([&] { return output().find(text) != std::string::npos; });
    }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::string out_;
};

// Session option tests on a private tmux server and HOME. When the qm tool is installed from the
// fixtures, each of its calls is read back from qm.log under HOME.
class SessionOptions : public ::testing::Test {
public:
    test::TmuxEnv env;
    std::string home = env.home();
    // Where the installed tool's calls are read from. Tests that move HOME update it too.
    std::string qm_log = home + "/qm.log";

    std::string t(const std::vector<std::string>& args) {
        int code = 0;
        auto out = env.tmux(args, &code);
        EXPECT_EQ(code, 0) << debug_list(args);
        return out;
    }
    // Unlike t, a non-zero exit is returned as the answer rather than failing the test.
    int rc(const std::vector<std::string>& args) {
        int code = 0;
        env.tmux(args, &code);
        return code;
    }
    void install_tool() {
        fs::create_directories(home + "/.local/bin");
        // ~/.local/bin/qm is the path the session options look for the tool at, as the expected
        // status-right text shows.
        fs::copy_file(fixtures + "/bin/fake-qm-tool", home + "/.local/bin/qm");
    }
    void grid() {
        // A detached session given a fixed 160x40 size, so it does not wait on a client for its
        // size.
        t({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "160", "-y", "40"});
        // cat keeps each pane running and waiting for input.
        t({"new-window", "-d", "-t", "=quiltmark", "-n", "web", "cat"});
        // A second pane in web gives select-pane and pane-focus hooks somewhere to move.
        t({"split-window", "-d", "-t", "=quiltmark:=web", "cat"});
    }
    // One call per line. A missing log reads as empty, meaning no calls yet.
    std::vector<std::string> qm_calls() { return split_lines(test::read_file(qm_log)); }
    // Waits for the qm tool's next call and answers it.
    std::string next_qm_call(size_t before) {
        // The wait's result is ignored; a timeout shows up as "<no call>" in the caller's
        // comparison.
        eventually([&] { return qm_calls().size() > before; });
        auto calls = qm_calls();
        return calls.size() > before ? calls[before] : "<no call>";
    }
    // Session hooks and the window-level ones (pane-focus-in lives there).
    std::string hooks() { return t({"show-hooks", "-g"}) + "\n" + t({"show-hooks", "-gw"}); }
    // Waits until the qm tool has been called with these arguments since `before`.
    bool qm_called(size_t before, const std::string& args) {
        // Scans only calls from index before on, so an earlier identical call does not count.
        return eventually([&] {
            auto calls = qm_calls();
            for (size_t i = before; i < calls.size(); ++i)
                if (calls[i] == args) return true;
            return false;
        });
    }
    std::string key(const std::string& table, const std::string& k) {
        // Shows one key's binding in one table. An unbound key exits non-zero, so t fails the
        // test.
        return t({"list-keys", "-T", table, k});
    }
};

}  // namespace

// With the tool installed, applying sets the bar, the titles, the hooks and the key bindings that
// call it. A second apply leaves the hook text identical.
TEST_F(SessionOptions, AppliesLookHooksAndKeysWithTheTool) {
    install_tool();
    grid();
    auto r = test::apply_session_options();
    ASSERT_TRUE(r) << r.error();
    const std::string tool = home + "/.local/bin/qm";

    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "status-position"}), "top");
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "status-right"}),
              "#('" + tool + "' viewing)#(" + tool + " attention door status)");
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "remain-on-exit"}), "on");
    EXPECT_EQ(t({"show-options", "-gwv", "pane-border-lines"}), "heavy");
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "set-titles-string"}),
              "\u25c6 quiltmark #{?#{!=:#W,__idle__},\u2014 #{?@name,#{@name},#W}#{?@qm_viewing, \u21c4 "
              "#{=20:@qm_viewing},},\u2014 idle}");
    auto h = hooks();
    EXPECT_NE(h.find("after-select-pane[1] run-shell -b \"'" + tool + "' size spot -t '#{pane_id}'\""),
              std::string::npos) << h;
    EXPECT_NE(h.find("pane-focus-in[0] run-shell -b \"" + tool + " attention door seen #{hook_pane}\""),
              std::string::npos) << h;
    // Only the presence of index 2 is checked, not its command.
    EXPECT_NE(h.find("pane-focus-in[2]"), std::string::npos) << h;
    EXPECT_NE(h.find("client-resized[0]"), std::string::npos) << h;
    // No lazy-start hook unless QUILTMARK_LAZY_PANES is set; see LazyHooksKeepTheSizeHooks.
    EXPECT_EQ(h.find("lazy-start"), std::string::npos) << h;
    // The main session's own hook also names the window.
    auto sh = t({"show-hooks", "-t", "=quiltmark:"});
    EXPECT_NE(sh.find("display-message -d 1200"), std::string::npos) << sh;
    // list-keys exits 1 for an unbound key, so M-0 has no root binding.
    EXPECT_EQ(rc({"list-keys", "-T", "root", "M-0"}), 1);
    EXPECT_NE(key("root", "DoubleClick1Pane").find("grab --at"), std::string::npos);

    // Applying again changes nothing and still succeeds.
    auto again = test::apply_session_options();
    ASSERT_TRUE(again) << again.error();
    // The same hook text after a second apply shows hooks are replaced, not added again.
    EXPECT_EQ(hooks(), h);
}

TEST_F(SessionOptions, WithoutTheToolBindingsFallBackAndHooksGo) {
    // An earlier run with the tool left its hooks; they must not point at a missing program.
    install_tool();
    grid();
    ASSERT_TRUE(test::apply_session_options());
    // The tool is removed after a first apply that used it.
    fs::remove(home + "/.local/bin/qm");
    auto r = test::apply_session_options();
    ASSERT_TRUE(r) << r.error();
    // Without the tool only the attention call stays in the bar, still naming the missing path.
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "status-right"}),
              "#(" + home + "/.local/bin/qm attention door status)");
    auto h = hooks();
    EXPECT_EQ(h.find("size spot"), std::string::npos) << h;
    EXPECT_EQ(h.find("repaint"), std::string::npos) << h;
    EXPECT_EQ(h.find("attention door seen"), std::string::npos) << h;
    // Left over from the earlier run: nothing removes it.
    EXPECT_NE(key("root", "DoubleClick1Pane").find("grab --at"), std::string::npos);
    // The fallbacks need no tool: zoom and choose-tree come from tmux, and Home is sent on to the
    // pane.
    EXPECT_NE(key("root", "M-Z").find("resize-pane -Z"), std::string::npos);
    EXPECT_NE(key("root", "M-k").find("choose-tree -Zw"), std::string::npos);
    EXPECT_NE(key("root", "Home").find("send-keys Home"), std::string::npos);
}

TEST_F(SessionOptions, HomeUnsetUsesTheBarePath) {
    grid();
    // With HOME unset, the home part of the tool path is empty, which leaves "/.local/bin/qm".
    env.env().unset("HOME");
    auto r = test::apply_session_options();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "status-right"}),
              "#(/.local/bin/qm attention door status)");
    EXPECT_EQ(tmux::attention_door(), "/.local/bin/qm attention door");
}

TEST_F(SessionOptions, LazyHooksKeepTheSizeHooks) {
    install_tool();
    grid();
    // Blanks around the value are allowed, so " yes " still turns lazy panes on.
    env.env().set("QUILTMARK_LAZY_PANES", " yes ");
    ASSERT_TRUE(test::apply_session_options());
    auto h = hooks();
    // The size hooks and the lazy-start hook sit together on after-select-pane and pane-focus-in,
    // each at its own index.
    for (auto want : {"after-select-pane[0] run-shell -b \"'", "after-select-pane[1] run-shell -b \"'",
                      "pane-focus-in[0]", "pane-focus-in[1]", "pane-focus-in[2]"})
        EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
    EXPECT_NE(h.find("lazy-start '#{pane_id}'"), std::string::npos) << h;
    EXPECT_NE(h.find("size spot -t '#{pane_id}'"), std::string::npos) << h;
}

TEST_F(SessionOptions, StopsAtTheFirstFailingCommand) {
    grid();
    test::TempDir d;
    // The fixture's tmux logs each call's arguments to this file and fails a call matching the
    // FAKE_TMUX_FAIL pattern.
    env.env().set("FAKE_TMUX_LOG", d / "calls");
    env.env().set("FAKE_TMUX_FAIL", "status-style");
    tmux::set_program_override(fixtures + "/bin/failing-tmux");
    auto r = test::apply_session_options();
    // Cleared before the asserts, so later tests use the real tmux.
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "tmux [\"set-option\", \"-t\", \"=quiltmark:\", \"status-style\", \"bg=#0a0a0a,fg=#888888\"] failed: "
              "injected failure\n");
    auto calls = split_lines(test::read_file(d / "calls"));
    ASSERT_FALSE(calls.empty());
    // The log's last line is the failing call, so nothing ran after it.
    EXPECT_NE(calls.back().find("status-style"), std::string::npos) << calls.back();
    // What came before stays; what comes after never ran.
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "status-position"}), "top");
    // "single" is tmux's default, so the heavy border set later in the run never went in.
    EXPECT_EQ(t({"show-options", "-gwv", "pane-border-lines"}), "single");
}

TEST_F(SessionOptions, IgnoredCommandsDoNotStopTheRun) {
    grid();
    test::TempDir d;
    env.env().set("FAKE_TMUX_LOG", d / "calls");
    // The per-window removals and one of the ignored unbindings fail.
    env.env().set("FAKE_TMUX_FAIL", "set-option -uw|unbind-key -T root M-S$");
    tmux::set_program_override(fixtures + "/bin/failing-tmux");
    auto r = test::apply_session_options();
    tmux::set_program_override("");
    ASSERT_TRUE(r) << r.error();
    auto calls = test::read_file(d / "calls");
    // The per-window removal for window 1 was tried and failed, yet later unbindings and bindings,
    // such as TripleClick1Pane, still ran.
    EXPECT_NE(calls.find("set-option -uw -t =quiltmark:1 window-active-style"), std::string::npos);
    EXPECT_NE(calls.find("unbind-key -T root MouseDown2Pane"), std::string::npos);
    EXPECT_NE(key("root", "TripleClick1Pane").find("copy-mode -H"), std::string::npos);
}

TEST_F(SessionOptions, AStopInsideTheChainKeepsWhatCameBeforeAppliedOnce) {
    grid();
    test::TempDir d;
    // Real tmux, with one option name made unknown wherever it appears, so the
    // command fails inside tmux while the chain runs.
    const std::string wrapper = d / "tmux";
    // The script logs its arguments, swaps window-status-separator for an unknown option name, and
    // hands everything else to the real tmux unchanged.
    test::write_file(wrapper,
                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + d / "calls" +
                         "'\nfor a do shift; [ \"$a\" = window-status-separator ] && a=no-such-option; "
                         "set -- \"$@\" \"$a\"; done\nexec /usr/bin/tmux \"$@\"\n",
                     0755);
    tmux::set_program_override(wrapper);
    auto r = test::apply_session_options();
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "tmux [\"set-option\", \"-t\", \"=quiltmark:\", \"window-status-separator\", \"\"] failed: "
              "invalid option: no-such-option\n");
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "status-style"}), "bg=#0a0a0a,fg=#888888");
    // The command after the stop never ran: the session has no value of its own.
    EXPECT_EQ(t({"show-options", "-v", "-t", "=quiltmark:", "window-status-style"}), "");
    // The appended terminal feature went in once: nothing before the stop ran twice.
    auto features = t({"show-options", "-s", "terminal-features"});
    // find and rfind agree only when the entry appears at most once. The next line makes it
    // exactly once.
    EXPECT_EQ(features.find("*:extkeys"), features.rfind("*:extkeys")) << features;
    EXPECT_NE(features.find("*:extkeys"), std::string::npos) << features;
    // The pin probe, the window list, the chain, and the failing command once more on its own.
    EXPECT_EQ(split_lines(test::read_file(d / "calls")).size(), 4u);
}

TEST_F(SessionOptions, AWindowLocalLookIsRemoved) {
    // A window-local override, which applying must unset so the session-wide look shows through.
    grid();
    t({"set-option", "-w", "-t", "=quiltmark:=web", "pane-border-style", "fg=red"});
    ASSERT_TRUE(test::apply_session_options());
    EXPECT_EQ(t({"show-options", "-w", "-t", "=quiltmark:=web", "pane-border-style"}), "");
}

TEST_F(SessionOptions, MostRecentWindowMovesNextToIdle) {
    grid();
    // Windows before selecting: 0 __idle__, 1 web, 2 a, 3 b.
    for (auto n : {"a", "b"}) t({"new-window", "-d", "-t", "=quiltmark", "-n", n});
    ASSERT_TRUE(test::apply_session_options());
    // Selecting b moves it to index 1, just after __idle__, and shifts web and a up by one.
    t({"select-window", "-t", "=quiltmark:=b"});
    EXPECT_EQ(t({"list-windows", "-t", "=quiltmark", "-F", "#I:#W"}), "0:__idle__\n1:b\n2:web\n3:a");

    // A window reached by cycling stays where it is, and the mark stays set.
    auto a_id = t({"display-message", "-p", "-t", "=quiltmark:=a", "#{window_id}"});
    // @qm_cycle holding a's id marks the next selection of a as part of cycling.
    t({"set-option", "-g", "@qm_cycle", a_id});
    t({"select-window", "-t", "=quiltmark:=a"});
    EXPECT_EQ(t({"list-windows", "-t", "=quiltmark", "-F", "#I:#W"}), "0:__idle__\n1:b\n2:web\n3:a");
    EXPECT_EQ(t({"show-options", "-gv", "@qm_cycle"}), a_id);
}

TEST_F(SessionOptions, MostRecentHookWithoutTheMainSession) {
    // No server: the global hook is the first command, and its failure is the answer.
    auto none = tmux::set_mru(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("tmux [\"set-hook\", \"-g\", \"session-window-changed\", ")) << none.error();

    // Only a session whose name merely starts with the main one's: the global
    // hook goes in, no session gets one of its own, and that is success.
    t({"new-session", "-d", "-s", "quiltmark-pin"});
    auto r = tmux::set_mru(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // The global hook moves a newly selected window to just before index 1.
    EXPECT_NE(t({"show-hooks", "-g"}).find("move-window -b -t :1"), std::string::npos);
    EXPECT_EQ(t({"show-hooks", "-t", "=quiltmark-pin:"}).find("display-message"), std::string::npos);
}

// With side as the pin, selecting it in the main session switches back to web and calls the tool's
// door with "side pin".
TEST_F(SessionOptions, PinnedWindowInTheMainSessionHandsBackAndCallsTheDoor) {
    install_tool();
    grid();
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "side"});
    auto side = t({"display-message", "-p", "-t", "=quiltmark:=side", "#{window_id}"});
    ASSERT_TRUE(tmux::set_mru(side));
    // Selecting web first gives the main session a previous window to hand back to.
    t({"select-window", "-t", "=quiltmark:=web"});
    t({"select-window", "-t", "=quiltmark:=side"});
    EXPECT_EQ(next_qm_call(0), "attention door side pin");
    EXPECT_EQ(t({"display-message", "-p", "-t", "=quiltmark:", "#W"}), "web");
}

// Adds a real terminal client, so keys go through tmux's bindings, plus two panes that log the
// bytes reaching them.
class KeyProbe : public SessionOptions {
public:
    std::unique_ptr<PtyClient> client;
    std::string keys_log = home + "/keys.log";
    std::string mouse_log = home + "/mouse.log";

    // Whether ~/.local/bin/qm exists before the options are applied decides which bindings go in.
    void start(bool tool) {
        if (tool) install_tool();
        t({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "160", "-y", "40"});
        // Pane 0 records the keys it gets; pane 1 has asked for mouse events.
        t({"new-window", "-t", "=quiltmark", "-n", "web", "sh -c 'stty raw -echo; exec dd bs=1 of=" + keys_log +
                                                              " 2>/dev/null'"});
        // stty raw -echo lets each byte reach dd unchanged and without echo, so the log holds
        // exactly what tmux sent the pane.
        t({"split-window", "-d", "-t", "=quiltmark:=web",
           "sh -c \"printf '\\033[?1000h'; stty raw -echo; exec dd bs=1 of=" + mouse_log + " 2>/dev/null\""});
        auto r = test::apply_session_options();
        ASSERT_TRUE(r) << r.error();
        // The client attaches only after the options are applied, so it starts with the final
        // bindings.
        client = std::make_unique<PtyClient>("quiltmark");
        ASSERT_TRUE(eventually([&] { return !t({"list-clients"}).empty(); }));
        // Waits until the client has drawn the web window, so the first key reaches a live screen.
        ASSERT_TRUE(eventually([&] { return client->output().find("web") != std::string::npos; }));
    }
    // Evaluates a format against the main session's current pane; for example, "#W" gives the
    // current window's name.
    std::string fmt(const std::string& f) { return t({"display-message", "-p", "-t", "=quiltmark:", f}); }
    // Polls the pane's log until the bytes appear. A key that never reaches the pane fails once
    // the wait ends.
    bool pane_got(const std::string& log, const std::string& bytes) {
        return eventually([&] { return test::read_file(log).find(bytes) != std::string::npos; });
    }
};

namespace {
// One key to press. With the tool, qm_args is the expected call; without it, check tests what tmux
// did instead.
struct KeyCase {
    const char* name;
    std::string bytes;
    bool tool;
    std::string qm_args;                   // the expected qm call, when any
    std::function<bool(KeyProbe&)> check;  // else the expected effect
};
}  // namespace

// Runs the cases for one value of tool, all on one session started once, so each case's effect
// must leave the next one able to run.
void run_key_cases(KeyProbe& self, bool tool) {
    auto& t = self;
    // The messages a fallback binding shows when the tool is missing.
    const std::string m1 = tmux::msg_no_qm, m2 = tmux::msg_install_qm;
    // Builds a check that waits until the client has drawn the given text.
    auto message = [](std::string text) {
        return [text](KeyProbe& p) { return p.client->shows(text); };
    };
    // Alt keys are ESC followed by the letter. Pop-up calls name %1, the first pane of web, which
    // is the active pane. The first Home goes to the key pane and should arrive there as the
    // program sees it; the second Home runs on the mouse pane.
    std::vector<KeyCase> cases{
        {"M-A", "\x1b" "A", true, "bottom --turn", nullptr},
        {"M-B", "\x1b" "B", true, "bottom", nullptr},
        {"M-U", "\x1b" "U", true, "bottom --up", nullptr},
        {"M-D", "\x1b" "D", true, "bottom --down", nullptr},
        {"M-Z", "\x1b" "Z", true, "size full", nullptr},
        {"M-H", "\x1b" "H", true, "size half", nullptr},
        {"PPage", "\x1b[5~", true, "bottom --page up", nullptr},
        {"NPage", "\x1b[6~", true, "bottom --page down", nullptr},
        {"M-1", "\x1b" "1", true, "attention door pane 0", nullptr},
        {"M-9", "\x1b" "9", true, "attention door pane 8", nullptr},
        {"M-N", "\x1b" "N", true, "attention door next", nullptr},
        {"M-M", "\x1b" "M", true, "attention door prev", nullptr},
        {"M-I", "\x1b" "I", true, "attention door step U", nullptr},
        {"M-L", "\x1b" "L", true, "attention door step R", nullptr},
        {"M-C", "\x1b" "C", true, "grab %1", nullptr},
        {"M-F", "\x1b" "F", true, "files %1", nullptr},
        {"M-k", "\x1b" "k", true, "jump %1", nullptr},
        {"M-#", "\x1b#", true, "snap", nullptr},
        {"M-/", "\x1b/", true, "keys", nullptr},
        {"Home to the program", "\x1b[H", true, "",
         [](KeyProbe& p) { return p.pane_got(p.keys_log, "\x1b[1~"); }},
        {"Home", "\x1b[H", true, "size half", nullptr},  // on the mouse pane (selected below)
        {"End", "\x1b[F", true, "size full", nullptr},
        {"PPage", "\x1b[5~", false, "", [](KeyProbe& p) { return p.pane_got(p.keys_log, "\x1b[5~"); }},
        {"M-A", "\x1b" "A", false, "", message(m1)},
        {"M-F", "\x1b" "F", false, "", message(m2)},
        {"M-Z", "\x1b" "Z", false, "", [](KeyProbe& p) { return eventually([&] { return p.fmt("#{window_zoomed_flag}") == "1"; }); }},
        {"Home", "\x1b[H", false, "", [](KeyProbe& p) { return p.pane_got(p.keys_log, "\x1b[1~"); }},
        {"M-k", "\x1b" "k", false, "", [](KeyProbe& p) { return eventually([&] { return p.fmt("#{pane_mode}") == "tree-mode"; }); }},
    };
    // Started here rather than by the fixture, so each TEST_F chooses with or without the tool.
    self.start(tool);
    t.t({"select-window", "-t", "=quiltmark:=web"});
    // Pane 0 logs keys, so every case starts with keys going there.
    t.t({"select-pane", "-t", "=quiltmark:=web.0"});
    for (const auto& c : cases) {
        // Both runs share one list, and a case runs only when its tool flag matches.
        if (c.tool != tool) continue;
        SCOPED_TRACE(c.name);
        // Calls are counted before the key, so only the call it causes is matched.
        size_t before = self.qm_calls().size();
        // With the tool, Home and End are checked on the mouse pane, and focus stays there for the
        // cases after them.
        if (tool && (std::string(c.name) == "Home" || std::string(c.name) == "End"))
            t.t({"select-pane", "-t", "=quiltmark:=web.1"});
        self.client->press(c.bytes);
        if (!c.qm_args.empty()) {
            EXPECT_TRUE(self.qm_called(before, c.qm_args)) << test::read_file(self.qm_log);
        }
        // A pop-up closes once the tool has exited; a key pressed before that
        // would go to the pop-up, so give it a moment.
        if (c.bytes == "\x1b" "C" || c.bytes == "\x1b" "F" || c.bytes == "\x1b" "k" || c.bytes == "\x1b#" ||
            c.bytes == "\x1b/")
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (c.check) {
            EXPECT_TRUE(c.check(self)) << "pane got " << debug_quote(test::read_file(self.keys_log)) << ", active "
                                       << self.fmt("#{pane_index} #{pane_mode}");
        }
    }
}

TEST_F(KeyProbe, KeysRunTheTool) { run_key_cases(*this, true); }
TEST_F(KeyProbe, KeysFallBackWithoutTheTool) { run_key_cases(*this, false); }

// Selecting pane 1 fires the focus hooks. Both the door's seen call and the size spot call must
// arrive with its id.
TEST_F(KeyProbe, FocusChangesReachTheTool) {
    start(true);
    t({"select-window", "-t", "=quiltmark:=web"});
    auto p1 = t({"display-message", "-p", "-t", "=quiltmark:=web.1", "#{pane_id}"});
    size_t before = qm_calls().size();
    t({"select-pane", "-t", p1});
    ASSERT_TRUE(eventually([&] {
        auto s = test::read_file(qm_log);
        return s.find("attention door seen " + p1) != std::string::npos &&
               s.find("size spot -t " + p1) != std::string::npos;
    })) << test::read_file(qm_log);
    EXPECT_GT(qm_calls().size(), before);
}

// The prefix followed by n or p steps through windows, skipping __idle__ and the pinned window,
// and never reorders them.
TEST_F(KeyProbe, PrefixCyclingSkipsIdleAndThePin) {
    start(false);
    for (auto n : {"a", "b", "c"}) t({"new-window", "-d", "-t", "=quiltmark", "-n", n});
    // Order now: __idle__, web, a, b, c; pin b.
    t({"set-option", "-g", "@qm_pin", t({"display-message", "-p", "-t", "=quiltmark:=b", "#{window_id}"})});
    t({"select-window", "-t", "=quiltmark:=a"});  // moves a to index 1: __idle__, a, web, b, c
    auto order = t({"list-windows", "-t", "=quiltmark", "-F", "#W"});
    ASSERT_EQ(order, "__idle__\na\nweb\nb\nc");
    auto cur = [&] { return fmt("#W"); };
    auto step = [&](const std::string& k, const std::string& want) {
        // Sends the default prefix byte, then the key. press sleeps first, so tmux does not read
        // the two as a paste.
        client->press(std::string("\x02") + k);
        EXPECT_TRUE(eventually([&] { return cur() == want; })) << k << " wanted " << want << " got " << cur();
    };
    step("n", "web");
    step("n", "c");    // b is pinned
    step("n", "a");    // wraps, skipping __idle__
    step("p", "c");    // wraps backwards
    step("p", "web");
    // Cycling leaves the order alone.
    EXPECT_EQ(t({"list-windows", "-t", "=quiltmark", "-F", "#W"}), order);
}

// M-R makes __scratch__ with four panes the first time and only selects it afterwards.
TEST_F(KeyProbe, ScratchWindowIsMadeOnceThenSelected) {
    // The scratch panes run the agent; a stand-in that stays up will do.
    test::write_file(home + "/bin/claude", "#!/bin/sh\nexec sleep 600\n", 0755);
    // The home bin comes first on PATH, so the scratch panes start the script written above.
    env.env().set("PATH", home + "/bin:" + std::string(std::getenv("PATH")));
    start(false);
    client->press("\x1b" "R");
    ASSERT_TRUE(eventually([&] { return fmt("#W") == "__scratch__"; }));
    EXPECT_EQ(tmux::window_pane_count("__scratch__"), 4u);
    EXPECT_EQ(t({"show-options", "-wv", "-t", "=quiltmark:=__scratch__", "@name"}), "scratch");
    EXPECT_EQ(t({"show-options", "-wv", "-t", "=quiltmark:=__scratch__", "@qm_size_skip_grow"}), "1");
    t({"select-window", "-t", "=quiltmark:=web"});
    client->press("\x1b" "R");
    ASSERT_TRUE(eventually([&] { return fmt("#W") == "__scratch__"; }));
    auto names = t({"list-windows", "-t", "=quiltmark", "-F", "#W"});
    // Two newlines mean three windows, so no second __scratch__ was made.
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 2) << names;  // __idle__, __scratch__, web
}

// M-W ends a window whose process ignores INT, TERM and HUP, including its background child, yet
// leaves __idle__ alone.
TEST_F(KeyProbe, CloseWindowKillsStubbornAgentsButNotIdle) {
    start(false);
    test::TempDir d;
    // An agent that ignores Ctrl-C and /exit and has a child of its own.
    test::write_file(d / "stubborn.sh",
                     "trap '' INT TERM HUP\nsleep 600 &\necho $! > " + (d / "child") + "\nwhile :; do read x; done\n",
                     0755);
    // The name holds a quote and a command substitution, to check that M-W still finds and closes
    // that window.
    const std::string name = "it's $(x)";
    t({"new-window", "-t", "=quiltmark", "-n", name, "sh " + (d / "stubborn.sh")});
    // The script writes its child's pid once it has started.
    ASSERT_TRUE(eventually([&] { return !test::read_file(d / "child").empty(); }));
    pid_t child = std::stoi(test::read_file(d / "child"));
    ASSERT_TRUE(eventually([&] { return fmt("#W") == name; }));
    client->press("\x1b" "W");
    EXPECT_TRUE(eventually([&] { return !tmux::window_exists(name); }));
    // Signal 0 only tests whether the process exists, so a failing kill means the child is gone.
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
    EXPECT_TRUE(tmux::window_exists("web"));

    t({"select-window", "-t", "=quiltmark:=__idle__"});
    client->press("\x1b" "W");
    // There is no event to wait for, so a fixed pause comes before checking that __idle__
    // survived.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(tmux::window_exists("__idle__"));
}

// HOME holds a quote, a space, a $ and a #, so the tool path must pass through shell quoting and
// tmux quoting intact.
TEST_F(KeyProbe, ToolPathsWithQuotesSpacesAndHashesStillRun) {
    home = env.home() + "/it's a $HOME #1";
    // qm_log follows the new HOME, where the tool now writes.
    qm_log = home + "/qm.log";
    fs::create_directories(home);
    env.env().set("HOME", home);
    start(true);
    t({"select-window", "-t", "=quiltmark:=web"});
    struct Case {
        const char* name;
        std::string bytes, args;
    } cases[] = {
        {"M-A (a key)", "\x1b" "A", "bottom --turn"},
        {"M-1 (the door)", "\x1b" "1", "attention door pane 0"},
        {"M-C (a pop-up)", "\x1b" "C", "grab %1"},
        {"M-/ (a pop-up of its own words)", "\x1b/", "keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = qm_calls().size();
        client->press(c.bytes);
        EXPECT_TRUE(qm_called(before, c.args)) << test::read_file(qm_log);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a pop-up close
    }
    // A hook: focus moves to the other pane.
    size_t before = qm_calls().size();
    // web.1 is pane %2: %0 is the __idle__ pane and %1 is web's first pane.
    t({"select-pane", "-t", "=quiltmark:=web.1"});
    EXPECT_TRUE(qm_called(before, "size spot -t %2")) << test::read_file(qm_log);
    EXPECT_TRUE(qm_called(before, "attention door seen %2")) << test::read_file(qm_log);
}

// The pane's folder name holds quotes, semicolons and a '#'. M-F and M-k pass the pane to the
// tool, and the marker file shows whether any part of the name ran as a command.
TEST_F(KeyProbe, AHostileFolderNameNeverBecomesCommands) {
    // The folder an agent sits in can hold quotes, ';' and '#'.
    std::string marker = home + "/pwned";
    std::string evil = home + "/x'; run-shell 'touch " + marker + "'; display-message '#{pane_id}";
    fs::create_directories(evil);
    start(true);
    // escape_format keeps tmux from expanding the #{...} in the folder passed to -c.
    t({"new-window", "-t", "=quiltmark", "-n", "evil", "-c", tmux::escape_format(evil), "cat"});
    std::string pane = t({"display-message", "-p", "-t", "=quiltmark:=evil", "#{pane_id}"});
    // tmux reads the folder from the pane's process, once it has started.
    ASSERT_TRUE(eventually([&] { return t({"display-message", "-p", "-t", pane, "#{pane_current_path}"}) == evil; }))
        << t({"display-message", "-p", "-t", pane, "#{pane_current_path}"});
    for (const char* k : {"\x1b" "F", "\x1b" "k"}) {
        size_t before = qm_calls().size();
        client->press(k);
        // k[1] is the letter after ESC, which picks the call to expect.
        EXPECT_TRUE(qm_called(before, std::string(k[1] == 'F' ? "files " : "jump ") + pane))
            << test::read_file(qm_log);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the pop-up close
    }
    // The marker exists only if the folder name had run as a tmux command.
    EXPECT_FALSE(fs::exists(marker));
}
