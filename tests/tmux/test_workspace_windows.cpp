// labels: tmux
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "core/state/launch_spec.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "tests/support/recording_control.hpp"
#include "core/tmux/tmux.hpp"
#include "core/tmux/workspace_windows.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::eventually;

namespace {

// QM_TEST_FIXTURES comes from the build. Its bin folder holds the fake-agent, failing-tmux and
// stubborn-agent programs used below.
const std::string fixtures_bin = std::string(QM_TEST_FIXTURES) + "/bin";
const std::string fake_agent = fixtures_bin + "/fake-agent";

state::PaneSpec agent(std::string arg) { return state::PaneSpec{fake_agent, {std::move(arg)}}; }

// Pane i runs fake-agent with argument "p<i>" and agent id "a<i>", so tests can match start
// commands, screen output and @qm_pane marks by index. panes = 0 yields a spec with no panes.
state::LaunchSpec spec_of(std::string session, std::string name, size_t panes, state::Layout layout = state::Layout::tiled) {
    state::LaunchSpec s;
    s.session = std::move(session);
    s.name = std::move(name);
    for (size_t i = 0; i < panes; ++i) {
        s.panes.push_back(agent("p" + std::to_string(i)));
        s.agent_ids.push_back("a" + std::to_string(i));
    }
    s.layout = layout;
    return s;
}

// A private server with a recording terminal layer in place of real windows.
struct Windows : ::testing::Test {
    test::TmuxEnv env;
    // The recording control stands where real terminal windows would open. launch_workspace
    // receives *term, and opened() counts its recorded calls.
    std::shared_ptr<test::RecordingControl> term = std::make_shared<test::RecordingControl>();

    std::string t(const std::vector<std::string>& args) { return env.tmux(args); }
    // display-message -p prints fmt expanded against the window's exact target, reading one
    // window's options and fields.
    std::string wopt(const std::string& window, const std::string& fmt) {
        return t({"display-message", "-p", "-t", tmux::window_target(window), fmt});
    }
    std::vector<std::string> lines(const std::vector<std::string>& args) {
        std::vector<std::string> v;
        std::istringstream in(t(args));
        // Splits tmux's output into one entry per line; empty output gives an empty vector.
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // tmux reads a pane's folder from its process, which may not have
    // started yet: what `read` answers once it shows `want`, or at the end
    // of the wait.
    template <class Read>
    auto settled(Read read, const decltype(read())& want) {
        // got is refreshed on every poll, so if eventually gives up, the last reading is returned
        // and the failing EXPECT shows it.
        auto got = read();
        eventually([&] { return (got = read()) == want; });
        return got;
    }
    // Window names in name order: the session's hooks move the most recent window.
    std::vector<std::string> windows() {
        auto v = lines({"list-windows", "-t", "=quiltmark", "-F", "#{window_name}"});
        // Sorting makes comparisons independent of the window order the hooks leave behind.
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string current_window() {
        for (const auto& l : lines({"list-windows", "-t", "=quiltmark", "-F", "#{window_active} #{window_name}"}))
            if (l.starts_with("1 ")) return l.substr(2);
        return "";
    }
    size_t panes(const std::string& w) {
        return lines({"list-panes", "-t", tmux::window_target(w), "-F", "#{pane_id}"}).size();
    }
    size_t opened() {
        size_t n = 0;
        for (const auto& c : term->calls())
            if (c.find(tmux::terminal::attach_command(tmux::main_session)) != std::string::npos) ++n;
        return n;
    }
};

// A real terminal client: an outer tmux on its own socket whose pane runs
// an attach to the private server.
struct OuterClient {
    // A reference, so the TmuxEnv must outlive this client.
    test::TmuxEnv& env;
    explicit OuterClient(test::TmuxEnv& e) : env(e) {
        // The outer server runs on its own socket, qmouter. Its pane drops TMUX before attaching
        // so the inner attach is not refused as nested.
        test::sh("/usr/bin/tmux -L qmouter new-session -d -x 200 -y 50 "
                 "'env -u TMUX /usr/bin/tmux -L quiltmark attach-session -t =quiltmark'");
        // Waits until the private server lists a client. A failure is recorded, but the test goes
        // on.
        bool up = eventually([&] { return !env.tmux({"list-clients", "-t", "=quiltmark"}).empty(); });
        EXPECT_TRUE(up) << "the outer client never attached";
    }
    // Killing the outer server ends the attach running in its pane.
    ~OuterClient() { test::sh("/usr/bin/tmux -L qmouter kill-server"); }
};

}  // namespace

TEST_F(Windows, ColdLaunchBuildsSessionWindowAndOpensTerminal) {
    // The name ends in ';' and holds "; ", which must come through to @name unchanged. Columns
    // puts both panes side by side.
    auto spec = spec_of("ws1", "Web; api;", 2, state::Layout::columns);
    spec.cwd = env.home();
    auto r = tmux::launch_workspace(spec, *term);
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "ws1"}));
    // The idle window is 500x200 and runs bash, the same values passed to new-session in the next
    // test.
    EXPECT_EQ(wopt("__idle__", "#{window_width}x#{window_height} #{pane_start_command}"), "500x200 bash");
    // An empty window-status-format keeps the idle window out of the status line.
    EXPECT_EQ(t({"show-options", "-wv", "-t", tmux::window_target("__idle__"), "window-status-format"}), "");
    // The global options reach the first launch too, though no server ran
    // when the launch began.
    for (const char* o : {"automatic-rename", "allow-rename"}) EXPECT_EQ(t({"show-options", "-gwv", o}), "off") << o;
    EXPECT_EQ(t({"show-options", "-gwv", "remain-on-exit"}), "on");

    EXPECT_EQ(panes("ws1"), 2u);
    // Pane 0 is active; @qm_size_skip_grow reads 1 after a fresh build.
    EXPECT_EQ(wopt("ws1", "#{@qm_layout}|#{@qm_size_skip_grow}|#{@name}|#{pane_index}|#{window_active}"),
              "columns|1|Web; api;|0|1");
    EXPECT_EQ(wopt("ws1", "#{automatic-rename}#{allow-rename}"), "00");
    // Both panes run the agents, side by side, in the workspace's folder.
    const std::vector<std::string> side_by_side{"0|" + env.home(), "0|" + env.home()};
    // pane_current_path is read from each pane's process, so settled waits. pane_top 0 for both
    // panes means they sit side by side.
    EXPECT_EQ(settled([&] {
                  return lines({"list-panes", "-t", tmux::window_target("ws1"), "-F",
                                "#{pane_top}|#{pane_current_path}"});
              }, side_by_side),
              side_by_side);
    // The second pane (".1") shows fake-agent's ready line for its own argument, p1.
    EXPECT_TRUE(eventually([&] {
        return t({"capture-pane", "-p", "-t", tmux::window_target("ws1") + ".1"}).find("fake-agent ready p1") !=
               std::string::npos;
    }));
    EXPECT_EQ(opened(), 1u);
}

// The failing-tmux program is given a log file and the text of one call to fail through these
// variables; the log is then read back.
TEST_F(Windows, ColdLaunchCreatesTheSessionAsItIsAndGoesOnPastAFailingGlobalOption) {
    test::TempDir d;
    env.env().set("FAKE_TMUX_LOG", d / "calls");
    env.env().set("FAKE_TMUX_FAIL", "set-window-option -g remain-on-exit on");
    tmux::set_program_override(fixtures_bin + "/failing-tmux");
    auto r = tmux::launch_workspace(spec_of("gw", "Global", 1), *term);
    // The override is cleared before any ASSERT, so a failed assertion cannot leave later tmux
    // calls pointed at the fixture.
    tmux::set_program_override("");
    ASSERT_TRUE(r) << r.error();
    auto calls = test::read_file(d / "calls");
    // The session is created in one call with these exact arguments, one log line per call.
    EXPECT_NE(calls.find("-L quiltmark new-session -d -s quiltmark -n __idle__ -x 500 -y 200 bash\n"), std::string::npos)
        << calls;
    // The options after the failing one were still set.
    EXPECT_EQ(t({"show-options", "-wv", "-t", tmux::window_target("__idle__"), "window-status-format"}), "");
    EXPECT_EQ(t({"show-options", "-wv", "-t", tmux::window_target("__idle__"), "window-status-current-format"}), "");
    EXPECT_EQ(t({"show-options", "-gwv", "allow-rename"}), "off");
    EXPECT_EQ(wopt("gw", "#{@name}"), "Global");

    // A tmux that cannot start fails the launch at the session's creation.
    t({"kill-server"});
    // A path that does not exist makes spawning fail. The error quotes the argument list and the
    // OS error.
    tmux::set_program_override(env.home() + "/no-tmux");
    r = tmux::launch_workspace(spec_of("gw", "Global", 1), *term);
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "tmux [\"new-session\", \"-d\", \"-s\", \"quiltmark\", \"-n\", \"__idle__\", \"-x\", \"500\", "
              "\"-y\", \"200\", \"bash\"]: No such file or directory (os error 2)");
    // The failed launch opened no terminal.
    EXPECT_EQ(opened(), 1u);  // the first launch only
}

TEST_F(Windows, ALaunchTakesAtMostThreeTmuxClients) {
    test::TempDir d;
    // Clears the log, runs one launch through the logging fixture, and counts log lines, one per
    // tmux process started.
    auto clients = [&](const state::LaunchSpec& spec) {
        std::filesystem::remove(d / "calls");
        env.env().set("FAKE_TMUX_LOG", d / "calls");
        tmux::set_program_override(fixtures_bin + "/failing-tmux");
        auto r = tmux::launch_workspace(spec, *term);
        tmux::set_program_override("");
        EXPECT_TRUE(r) << r.error();
        return split_lines(test::read_file(d / "calls")).size();
    };
    // No server, a warm server, a window that already runs: what must be
    // read first, then every change chained.
    EXPECT_LE(clients(spec_of("c1", "Cold", 2)), 3u);
    EXPECT_LE(clients(spec_of("c9", "Nine", 9)), 3u);
    EXPECT_EQ(panes("c9"), 9u);
    EXPECT_EQ(wopt("c9", "#{@qm_layout}|#{@name}|#{pane_index}"), "tiled|Nine|0");
    EXPECT_LE(clients(spec_of("c9", "Renamed", 9)), 3u);
    EXPECT_EQ(wopt("c9", "#{@name}"), "Renamed");
}

TEST_F(Windows, RelaunchPutsBackAMissingIdleWindowAndRenames) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("ri", "Old", 2), *term));
    // After the idle window is removed, a relaunch must recreate it with bash and its hidden
    // status format.
    t({"kill-window", "-t", tmux::window_target("__idle__")});
    ASSERT_TRUE(tmux::launch_workspace(spec_of("ri", "New", 2), *term));
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "ri"}));
    EXPECT_EQ(wopt("__idle__", "#{pane_start_command}"), "bash");
    EXPECT_EQ(t({"show-options", "-wv", "-t", tmux::window_target("__idle__"), "window-status-current-format"}), "");
    EXPECT_EQ(panes("ri"), 2u);
    EXPECT_EQ(wopt("ri", "#{@name}"), "New");
}

TEST_F(Windows, EmptyLaunchFailsBeforeTmux) {
    auto r = tmux::launch_workspace(spec_of("ws1", "x", 0), *term);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no panes");
    // The empty spec is refused before any session is made, so no windows are listed.
    EXPECT_TRUE(windows().empty());
}

TEST_F(Windows, SplitsThatFindNoRoomAreSkippedAndTheLaunchFinishes) {
    // A session this small has room for a few panes only.
    t({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "12", "-y", "6", "bash"});
    // default-size makes new windows in this session 12x6 too, so the workspace window is tiny.
    t({"set-option", "-t", "=quiltmark", "default-size", "12x6"});
    // Nine row panes cannot all fit in 6 lines; the launch must still succeed with fewer.
    auto r = tmux::launch_workspace(spec_of("tiny", "Tiny", 9, state::Layout::rows), *term);
    ASSERT_TRUE(r) << r.error();
    size_t n = panes("tiny");
    EXPECT_GE(n, 1u);
    EXPECT_LT(n, 9u);
    EXPECT_EQ(wopt("tiny", "#{@qm_layout}|#{@qm_size_skip_grow}|#{@name}|#{pane_index}"), "rows|1|Tiny|0");
    // The panes that were made run their own agents, in order.
    auto cmds = lines({"list-panes", "-t", tmux::window_target("tiny"), "-F", "#{pane_start_command}"});
    ASSERT_EQ(cmds.size(), n);
    // tmux reports a start command wrapped in double quotes.
    EXPECT_EQ(cmds[0], "\"" + fake_agent + " p0\"");
    // Each made pane is marked with its own place, whatever was skipped before it.
    for (const auto& l : lines({"list-panes", "-t", tmux::window_target("tiny"), "-F", "#{@qm_pane}|#{pane_start_command}"})) {
        // The place is the text before ':' in the mark.
        auto place = l.substr(0, l.find(':'));
        EXPECT_EQ(l, place + ":a" + place + "|\"" + fake_agent + " p" + place + "\"");
    }
}

TEST_F(Windows, FailedFinalLayoutIsReportedAndTheNextLaunchOnlyRenames) {
    // Every select-layout fails: the interim ones after each split are best
    // effort, the final one ends the launch with its own text.
    env.env().set("FAKE_TMUX_FAIL", "select-layout");
    tmux::set_program_override(fixtures_bin + "/failing-tmux");
    auto r = tmux::launch_workspace(spec_of("fl", "First", 3, state::Layout::rows), *term);
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    // The target uses "=" prefixes for exact session and window matches. The error ends with the
    // fixture's output, newline included.
    EXPECT_EQ(r.error(), "tmux [\"select-layout\", \"-t\", \"=quiltmark:=fl\", \"even-vertical\"] failed: injected failure\n");
    // The splits before it were made; nothing after it ran, no terminal opened.
    EXPECT_EQ(panes("fl"), 3u);
    // The layout and name options are set only after the final layout, so all three are still
    // empty.
    EXPECT_EQ(wopt("fl", "#{@qm_layout}|#{@qm_size_skip_grow}|#{@name}"), "||");
    EXPECT_EQ(opened(), 0u);

    // The next launch finds the window: it names and shows it, builds nothing.
    ASSERT_TRUE(tmux::launch_workspace(spec_of("fl", "Second", 3, state::Layout::rows), *term));
    EXPECT_EQ(panes("fl"), 3u);
    EXPECT_EQ(wopt("fl", "#{@qm_layout}|#{@qm_size_skip_grow}|#{@name}"), "||Second");
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "fl"}));
    EXPECT_EQ(opened(), 1u);
}

TEST_F(Windows, RelaunchWhileAttachedOnlyRenamesAndShows) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("ws1", "One", 2), *term));
    // An extra window becomes current, a real client attaches, and @name is set to a stale value
    // the relaunch must overwrite.
    t({"new-window", "-t", "=quiltmark", "-n", "other"});
    OuterClient client(env);
    t({"set-option", "-w", "-t", tmux::window_target("ws1"), "@name", "stale"});

    auto spec = spec_of("ws1", "One again", 2);
    ASSERT_TRUE(tmux::launch_workspace(spec, *term));
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "other", "ws1"}));
    EXPECT_EQ(panes("ws1"), 2u);
    EXPECT_EQ(wopt("ws1", "#{@name}"), "One again");
    // Without focus, the attached client keeps showing "other".
    EXPECT_EQ(current_window(), "other");

    // With focus set, the relaunch selects ws1 for the attached client.
    spec.focus = true;
    ASSERT_TRUE(tmux::launch_workspace(spec, *term));
    EXPECT_EQ(current_window(), "ws1");

    // A new workspace launched while a terminal shows the session stays in
    // the background unless asked to come forward.
    ASSERT_TRUE(tmux::launch_workspace(spec_of("ws2", "Two", 1), *term));
    EXPECT_EQ(current_window(), "ws1");
    EXPECT_EQ(panes("ws2"), 1u);
    // Only the first, unattached launch opened a terminal.
    EXPECT_EQ(opened(), 1u);
}

// " yes " is trimmed and enables lazy panes. "1" enables them for a spec with no cwd. "YES" leaves
// them off because the match is case-sensitive.
TEST_F(Windows, LazyPanesShowPlaceholderAndKeepTheRealCommand) {
    struct Case {
        const char* env;
        bool cwd;
        bool lazy;
    } cases[] = {{" yes ", true, true}, {"1", false, true}, {"YES", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // A fresh server per case means no window from an earlier case exists.
        test::TmuxEnv fresh;
        fresh.env().set("QUILTMARK_LAZY_PANES", c.env);
        auto spec = spec_of("lz", "Lazy", 2);
        if (c.cwd) spec.cwd = fresh.home();
        ASSERT_TRUE(tmux::launch_workspace(spec, *term));
        std::istringstream in(fresh.tmux({"list-panes", "-t", tmux::window_target("lz"), "-F",
                                          "#{pane_start_command}|#{@qm_lazy_cmd}|#{@qm_lazy_cwd}"}));
        int n = 0;
        // Pane n is expected to carry fake-agent's command with argument "p<n>".
        for (std::string line; std::getline(in, line); ++n) {
            std::string real = fake_agent + " p" + std::to_string(n);
            if (c.lazy) {
                // A lazy pane starts the placeholder while @qm_lazy_cmd holds the real command.
                // @qm_lazy_cwd holds the folder, or is empty without one.
                EXPECT_NE(line.find("idle \u2014 select this pane to start it"), std::string::npos) << line;
                EXPECT_NE(line.find("|" + real + "|"), std::string::npos) << line;
                EXPECT_TRUE(line.ends_with(c.cwd ? "|" + fresh.home() : "|")) << line;
            } else {
                // A non-lazy pane runs the real command, and both lazy options stay empty.
                EXPECT_EQ(line, "\"" + real + "\"||");
            }
        }
        EXPECT_EQ(n, 2);
    }
}

TEST(LazyPlaceholder, DimmedPauseSignProgramAndHint) {
    // The placeholder prints a dimmed line with the program name and a hint, then replaces itself
    // with a long sleep. The ' in the name is dropped, so "cl'aude" shows as "claude".
    EXPECT_EQ(tmux::lazy_placeholder("cl'aude"),
              "bash -c 'printf \"\\033[2m  \u23f8  claude\\n     idle \u2014 select this pane to start it"
              "\\033[0m\\n\"; exec sleep 2147483647'");
}

TEST(LazyPlaceholder, AProgramNameNeverRunsAsShell) {
    // The placeholder runs for real, with a stand-in for sleep so it ends.
    test::TempDir dir;
    // The sleep in dir/bin exits at once, and PATH lists that folder first, so the placeholder's
    // exec ends.
    test::write_file(dir / "bin/sleep", "#!/bin/sh\nexit 0\n", 0755);
    const std::string marker = dir / "ran";
    // The name packs $( ), backticks, a double quote, a semicolon, a backslash and a printf
    // directive. If any were read as shell, the marker file would appear.
    const std::string program = "/opt/a$(touch " + marker + ")`touch " + marker + "`\";\\ 100%s";
    auto c = proc::cmd("/bin/sh", {"-c", tmux::lazy_placeholder(program)});
    c.env.emplace_back("PATH", dir / "bin:/usr/bin:/bin");
    auto r = proc::run(c);
    ASSERT_TRUE(r && r->ok()) << (r ? lossy_utf8(r->err) : r.error());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_NE(lossy_utf8(r->out).find("/opt/a(touch " + marker + ")touch " + marker + "; 100%s\n"), std::string::npos)
        << debug_quote(lossy_utf8(r->out));
}

TEST_F(Windows, WorkingDirectoryIsSanitised) {
    test::write_file(env.home() + "/proj/.keep", "");
    auto spec = spec_of("cw", "Cwd", 1);
    // The trailing "; " is trimmed off and "~" expanded, so the panes run in home/proj.
    spec.cwd = "~/proj; ";
    ASSERT_TRUE(tmux::launch_workspace(spec, *term));
    EXPECT_EQ(settled([&] { return wopt("cw", "#{pane_current_path}"); }, env.home() + "/proj"), env.home() + "/proj");

    auto blank = spec_of("cb", "Blank", 1);
    // A cwd that cleans to nothing is dropped instead of failing the launch.
    blank.cwd = "   ";
    ASSERT_TRUE(tmux::launch_workspace(blank, *term));
    EXPECT_EQ(panes("cb"), 1u);
}

TEST_F(Windows, NamesAndFoldersEndingInASemicolonSurvive) {
    // A folder written with a final '/' keeps its ';' through the clean-up.
    const std::string dir = env.home() + "/proj;";
    test::write_file(dir + "/.keep", "");
    auto spec = spec_of("sc", "api;", 2);
    // The final '/' stops the trailing-junk stripping, so the ';' in the folder name survives.
    spec.cwd = "~/proj;/";
    ASSERT_TRUE(tmux::launch_workspace(spec, *term));
    EXPECT_EQ(wopt("sc", "#{@name}"), "api;");
    const std::vector<std::string> both{dir, dir};
    EXPECT_EQ(settled([&] { return lines({"list-panes", "-t", tmux::window_target("sc"), "-F", "#{pane_current_path}"}); },
                      both),
              both);
    // The arguments are: window, pane spec, cwd, layout, full-span mode and whether to select the
    // new pane. The result is the new pane's index.
    auto added = tmux::add_pane("sc", agent("p2"), "~/proj;/", state::Layout::tiled, tmux::FullSpan::none, false);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(settled([&] { return wopt("sc." + std::to_string(*added), "#{pane_current_path}"); }, dir), dir);

    // A lazy pane keeps its real command and its folder, ';' and all.
    env.env().set("QUILTMARK_LAZY_PANES", "1");
    auto lazy = spec_of("sl", "lazy;", 1);
    lazy.panes[0].args = {"run;"};
    lazy.cwd = "~/proj;/";
    ASSERT_TRUE(tmux::launch_workspace(lazy, *term));
    auto marks = wopt("sl", "#{@qm_lazy_cmd}|#{@qm_lazy_cwd}");
    EXPECT_NE(marks.find("run;"), std::string::npos) << marks;
    // The stored lazy folder is the expanded string as given, trailing '/' included.
    EXPECT_TRUE(marks.ends_with("|" + dir + "/")) << marks;
    // A name of just ";" is written as is.
    tmux::sync_window_names({{"sc", ";"}});
    EXPECT_EQ(wopt("sc", "#{@name}"), ";");
}

TEST_F(Windows, AddPaneSplitsLastPaneAndRestoresPristineLayout) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("ap", "Add", 2), *term));
    const std::string target = tmux::window_target("ap");
    std::string saved = wopt("ap", "#{window_layout}");
    // @qm_size_layout gets the current layout and the other size options get dummy values, so the
    // test can see add_pane clear them all.
    for (const char* o : {"@qm_size_layout", "@qm_size_pane", "@qm_size_panes", "@qm_size_cache_base"})
        t({"set-option", "-w", "-t", target, o, std::string(o) == "@qm_size_layout" ? saved : "x"});

    auto idx = tmux::add_pane("ap", agent("new"), std::nullopt, state::Layout::rows, tmux::FullSpan::none, true);
    ASSERT_TRUE(idx) << idx.error();
    // Panes 0 and 1 exist, so the new one is 2. The select flag makes it active.
    EXPECT_EQ(*idx, 2u);
    EXPECT_EQ(panes("ap"), 3u);
    EXPECT_EQ(wopt("ap", "#{@qm_layout}|#{@qm_size_layout}|#{@qm_size_pane}|#{@qm_size_panes}|#{@qm_size_cache_base}"),
              "rows||||");
    EXPECT_EQ(wopt("ap", "#{pane_index}"), "2");
    // Rows: every pane spans the full width.
    for (const auto& w : lines({"list-panes", "-t", target, "-F", "#{pane_left}"})) EXPECT_EQ(w, "0");

    // A full-span pane is not re-laid out and marks the layout custom; without
    // the select flag the active pane stays.
    idx = tmux::add_pane("ap", agent("side"), std::nullopt, state::Layout::rows, tmux::FullSpan::beside, false);
    ASSERT_TRUE(idx) << idx.error();
    EXPECT_EQ(*idx, 3u);
    EXPECT_EQ(wopt("ap", "#{@qm_layout}|#{pane_index}"), "custom|2");
    EXPECT_EQ(t({"display-message", "-p", "-t", target + ".3", "#{pane_top}|#{pane_height}"}),
              "0|" + wopt("ap", "#{window_height}"));

    auto missing = tmux::add_pane("nope", agent("x"), std::nullopt, state::Layout::tiled, tmux::FullSpan::none, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no running window named nope");
}

TEST_F(Windows, AddPaneFollowsThePanesBaseIndex) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("bi", "Base", 1), *term));
    t({"set-option", "-w", "-t", tmux::window_target("bi"), "pane-base-index", "1"});
    auto idx = tmux::add_pane("bi", agent("x"), std::nullopt, state::Layout::tiled, tmux::FullSpan::none, true);
    ASSERT_TRUE(idx) << idx.error();
    EXPECT_EQ(*idx, 2u);
}

TEST_F(Windows, DropPaneKillsOnlyThePaneItNamesAndApplyLayout) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("dp", "Drop", 3), *term));
    const std::string target = tmux::window_target("dp");
    auto marks = [&] { return lines({"list-panes", "-t", target, "-F", "#{@qm_pane}"}); };
    EXPECT_EQ(marks(), (std::vector<std::string>{"0:a0", "1:a1", "2:a2"}));

    // A pane index tmux does not know, or a pane that is not the one named:
    // nothing changes, not even the resize state.
    t({"set-option", "-w", "-t", target, "@qm_size_pane", "y"});
    struct Refusal {
        uint32_t index;
        tmux::PaneMark mark;
    };
    // The cases are an index tmux lacks, a pane whose id differs (1 holds a1), and a pane whose
    // place differs (2 holds 2:a2, not 1:a2). Both place and id must match.
    for (const auto& r : {Refusal{7, {7, "a7"}}, Refusal{1, {1, "a2"}}, Refusal{2, {1, "a2"}}}) {
        auto refused = tmux::drop_pane("dp", r.index, r.mark, state::Layout::rows);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Errc::stale);
        EXPECT_EQ(refused.error(), "dp: pane " + std::to_string(r.index) + " is not pane " + r.mark.text() +
                                       " of the saved workspace");
    }
    EXPECT_EQ(panes("dp"), 3u);
    EXPECT_EQ(wopt("dp", "#{@qm_size_pane}"), "y");

    // Dropping pane 1 leaves p0 and p2, applies columns, clears @qm_size_pane and renumbers a2's
    // mark to place 1.
    ASSERT_TRUE(tmux::drop_pane("dp", 1, {1, "a1"}, state::Layout::columns));
    EXPECT_EQ(lines({"list-panes", "-t", target, "-F", "#{pane_start_command}"}),
              (std::vector<std::string>{"\"" + fake_agent + " p0\"", "\"" + fake_agent + " p2\""}));
    EXPECT_EQ(wopt("dp", "#{@qm_layout}|#{@qm_size_pane}"), "columns|");
    EXPECT_EQ(marks(), (std::vector<std::string>{"0:a0", "1:a2"})) << "the later pane moved up one place";

    ASSERT_TRUE(tmux::drop_pane("dp", 0, {0, "a0"}, state::Layout::columns));
    // After pane 0 is dropped, only a2 remains at place 0, and removing the last pane is refused.
    auto last = tmux::drop_pane("dp", 0, {0, "a2"}, state::Layout::columns);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), "dp has one pane left \u2014 killing it would destroy the workspace");
    EXPECT_EQ(panes("dp"), 1u);
    auto gone = tmux::drop_pane("zz", 0, {0, "a0"}, state::Layout::tiled);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "no running window named zz");

    // apply_layout answers true for a running window and false, not an error, for a missing one.
    auto applied = tmux::apply_layout("dp", state::Layout::rows);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(*applied);
    EXPECT_EQ(wopt("dp", "#{@qm_layout}"), "rows");
    applied = tmux::apply_layout("zz", state::Layout::rows);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(*applied);
}

TEST_F(Windows, GracefulStopKillsStubbornAgentsAndTheirChildren) {
    std::string pidfile = env.home() + "/pids";
    state::LaunchSpec spec = spec_of("st", "Stop", 1);
    // The extra pane's program writes its own pid and then its child's pid to pidfile.
    spec.panes.push_back(state::PaneSpec{fixtures_bin + "/stubborn-agent", {pidfile}});
    ASSERT_TRUE(tmux::launch_workspace(spec, *term));
    ASSERT_TRUE(eventually([&] { return !test::read_file(pidfile).empty(); }));
    pid_t agent_pid = 0, child_pid = 0;
    std::istringstream(test::read_file(pidfile)) >> agent_pid >> child_pid;
    ASSERT_GT(child_pid, 0);

    ASSERT_TRUE(tmux::kill_workspace("st"));
    EXPECT_EQ(windows(), std::vector<std::string>{"__idle__"});
    // Killed processes may linger as zombies of the server for a moment.
    auto gone = [](pid_t p) {
        std::string st = test::read_file("/proc/" + std::to_string(p) + "/stat");
        // /proc/<pid>/stat is read as empty when the process is gone; ") Z " is the zombie state
        // that follows the command name.
        return st.empty() || st.find(") Z ") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return gone(agent_pid) && gone(child_pid); }));

    // Stopping a window that does not run is a success.
    EXPECT_TRUE(tmux::kill_window_inner("st"));
}

// A child that waits to be killed, started with exactly this pid when the
// kernel lets us choose it (root, ns_last_pid); -1 otherwise.
pid_t fork_with_pid(pid_t want) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Writing want-1 here makes the next fork in this pid namespace usually receive want.
        // Without permission, the open or close fails and -1 is returned.
        FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!f) return -1;
        std::fprintf(f, "%d", want - 1);
        if (std::fclose(f) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child sleeps in pause until a signal kills it.
            for (;;) ::pause();
        }
        // Another process may take the pid first, so a wrong child is killed and reaped and the
        // write is retried, up to 50 times.
        if (pid == want) return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

TEST_F(Windows, GracefulStopLeavesTheOldPidOfADeadPaneAlone) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("dd", "Dead", 1), *term));
    // The pane's program ends at once; remain-on-exit keeps the dead pane,
    // which goes on reporting the pid it had.
    auto idx = tmux::add_pane("dd", state::PaneSpec{"/bin/true", {}}, std::nullopt, state::Layout::tiled, tmux::FullSpan::none, false);
    ASSERT_TRUE(idx);
    const std::string pane = tmux::window_target("dd") + ".1";
    ASSERT_TRUE(eventually([&] { return t({"display-message", "-p", "-t", pane, "#{pane_dead}"}) == "1"; }));
    pid_t old = std::stoi(t({"display-message", "-p", "-t", pane, "#{pane_pid}"}));
    // An unrelated process now holds that pid, as a reused pid would.
    pid_t bystander = fork_with_pid(old);
    if (bystander < 0) GTEST_SKIP() << "cannot choose a pid here";

    // kill_window_inner must not signal the pid the dead pane still reports.
    ASSERT_TRUE(tmux::kill_window_inner("dd"));
    // WNOHANG returns 0 while the child is still running, i.e. it was not killed.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander holding the dead pane's pid was killed";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

TEST_F(Windows, SyncWritesOnlyChangedNamesOfRunningWindows) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("a", "Alpha", 1), *term));
    ASSERT_TRUE(tmux::launch_workspace(spec_of("b", "Beta", 1), *term));
    // "missing" is not running, so it is ignored and no window is created for it.
    tmux::sync_window_names({{"a", "Alpha"}, {"b", "Beta 2;"}, {"missing", "M"}});
    EXPECT_EQ(wopt("a", "#{@name}"), "Alpha");
    EXPECT_EQ(wopt("b", "#{@name}"), "Beta 2;");
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "a", "b"}));
}

TEST_F(Windows, KillTakesOnlyTheExactNameOfAWorkspaceWindow) {
    ASSERT_TRUE(tmux::launch_workspace(spec_of("s_q", "Kill", 2), *term));
    // Each of these once reached tmux as a target and killed something.
    for (std::string bad : {"", "s_q.1", "__idle__", "s_q:", "=s_q", "s_q\n"}) {
        auto r = tmux::kill_workspace(bad);
        ASSERT_FALSE(r) << debug_quote(bad);
        EXPECT_TRUE(r.error().starts_with("invalid session name ")) << r.error();
        // The error text stays on one line even when the bad name holds a newline.
        EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
    }
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__", "s_q"}));
    EXPECT_EQ(panes("s_q"), 2u);
    ASSERT_TRUE(tmux::kill_workspace("s_q"));
    EXPECT_EQ(windows(), (std::vector<std::string>{"__idle__"}));
}

TEST_F(Windows, ANewWindowNeedsItsFolderAndEveryPaneProgram) {
    test::write_file(env.home() + "/file", "");
    struct Case {
        std::optional<std::string> cwd;
        std::string program;
        std::string error;
    };
    const std::string home = env.home();
    for (const Case& c : std::vector<Case>{
             {"~/gone", fake_agent, "working folder " + home + "/gone does not exist"},
             {"~/file", fake_agent, "working folder " + home + "/file is not a directory"},
             {"proj", fake_agent, "working folder proj is not an absolute path"},
             {home + std::string("\0/x", 3), fake_agent, "working folder holds a NUL byte: " + home + "\\0/x"},
             {std::nullopt, "qm-no-such-agent", "pane 1 cannot start: qm-no-such-agent is not on PATH"},
             {std::nullopt, home + "/file", "pane 1 cannot start: " + home + "/file is not an executable file"},
         }) {
        auto spec = spec_of("nf", "Nope", 1);
        // The checked program is the second pane, reported as "pane 1". Every failure happens
        // before any window exists.
        spec.panes.push_back(state::PaneSpec{c.program, {}});
        spec.cwd = c.cwd;
        auto r = tmux::launch_workspace(spec, *term);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(tmux::window_exists("nf")) << c.error;
    }
    // A program found on the server's PATH launches.
    auto spec = spec_of("ok", "Ok", 1);
    // "true" is found on the server's PATH and launches.
    spec.panes.push_back(state::PaneSpec{"true", {}});
    EXPECT_TRUE(tmux::launch_workspace(spec, *term));
}

TEST_F(Windows, ARealFolderEndingInJunkIsTakenAsItIs) {
    // Both exist: the panes get the one that was asked for, byte for byte.
    test::write_file(env.home() + "/proj/.keep", "");
    test::write_file(env.home() + "/proj; \"/.keep", "");
    auto spec = spec_of("rj", "Junk", 1);
    spec.cwd = "~/proj; \"";
    ASSERT_TRUE(tmux::launch_workspace(spec, *term));
    EXPECT_EQ(settled([&] { return wopt("rj", "#{pane_current_path}"); }, env.home() + "/proj; \""),
              env.home() + "/proj; \"");
    // When the exact path exists, it is kept byte for byte; otherwise trailing junk is stripped,
    // as "~/proj;;" shows.
    EXPECT_EQ(tmux::sanitize_cwd("~/proj; \""), env.home() + "/proj; \"");
    EXPECT_EQ(tmux::sanitize_cwd("~/proj;;"), env.home() + "/proj");
}
