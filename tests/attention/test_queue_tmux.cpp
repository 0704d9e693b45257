// labels: tmux
#include <gtest/gtest.h>

#include "core/attention/attention.hpp"
#include "core/attention/queue.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

// A real server with a window pinned into a second session: tmux lists its
// panes twice, the list still carries each pane once, named by @name.
TEST(QueueTmux, PinnedWindowPanesAppearOnceWithTheirWorkspaceName) {
    test::TmuxEnv t;
    test::TempDir state;
    // The state folder is fresh for this run, and the two variables are removed so that no value
    // from the caller's environment reaches the queue's reading of this server.
    t.env().set("QM_ATTENTION_STATE", state.path());
    t.env().unset("QM_ATTENTION_TMUX");
    t.env().unset("QM_ATTENTION_SOCKET");
    std::string cwd = t.home();
    int code = 0;
    t.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "api", "-x", "160", "-y", "40", "-c", cwd, "sleep 600"}, &code);
    ASSERT_EQ(code, 0);
    t.tmux({"split-window", "-t", "=quiltmark:=api", "-c", cwd, "sh"}, &code);
    ASSERT_EQ(code, 0);
    t.tmux({"set-option", "-w", "-t", "=quiltmark:=api", "@name", "API | work"});
    t.tmux({"new-session", "-d", "-s", "quiltmark-pin", "-n", "spare", "sleep 600"});
    // Linking the window into a second session at index 5 makes tmux list both of its panes a
    // second time, once under each session.
    t.tmux({"link-window", "-s", "=quiltmark:=api", "-t", "quiltmark-pin:5"}, &code);
    ASSERT_EQ(code, 0);
    // One pane id per line in pane order: the first is the window's `sleep 600` pane, taken as the
    // agent, and the second is the `sh` pane from the split, taken as the shell.
    std::string ids = t.tmux({"list-panes", "-t", "=quiltmark:=api", "-F", "#{pane_id}"});
    auto nl = ids.find('\n');
    ASSERT_NE(nl, std::string::npos) << ids;
    std::string agent = ids.substr(0, nl), shell = ids.substr(nl + 1);
    ASSERT_EQ(attention::queue::read_pane_infos().size(), 5u);  // 2 + 2 linked + the pin's own pane

    // The shell pane's old row is dropped (it is back at a prompt); it still works on something.
    int64_t now = attention::queue::now_secs();
    // Queue lines are `time<TAB>pane<TAB>kind`. The agent's row is 5 seconds old and asks for
    // input; the shell's row is 400 seconds old and says it stopped.
    test::write_file(state / "queue", std::to_string(now - 5) + "\t" + agent + "\tinput\n" +
                                          std::to_string(now - 400) + "\t" + shell + "\tstop\n");
    test::write_file(state / ("asking/" + attention::queue::file_id(agent)), "Go on?\n");
    // A progress stamp 3 seconds old is what should turn the shell into a "working" row whose
    // `since` is `now - 3`.
    test::write_file(state / ("progress/" + attention::queue::file_id(shell) + ".json"),
                     "{\"ts\":" + std::to_string(now - 3) + ",\"tool\":\"Bash\"}\n");
    test::write_file(state / ("progress/" + attention::queue::file_id(agent) + ".json"),
                     "{\"ts\":" + std::to_string(now - 1) + ",\"tool\":\"Read\"}\n");

    auto rows = attention::list();
    ASSERT_TRUE(rows) << rows.error();
    // Two rows from five listed panes: the pinned copies fold into the originals, and the spare
    // pane has no state. On failure the raw queue listing is printed.
    ASSERT_EQ(rows->size(), 2u) << attention::queue::list();
    EXPECT_EQ((*rows)[0].pane, agent);
    EXPECT_EQ((*rows)[0].kind, "input");
    EXPECT_EQ((*rows)[0].ordinal, 1u);
    EXPECT_EQ((*rows)[0].asking, "Go on?");
    EXPECT_EQ((*rows)[0].window, "API | work");
    EXPECT_EQ((*rows)[0].cwd, cwd);
    ASSERT_TRUE((*rows)[0].progress);
    EXPECT_EQ((*rows)[0].progress->tool, "Read");
    EXPECT_EQ((*rows)[1].pane, shell);
    EXPECT_EQ((*rows)[1].kind, "working");
    EXPECT_EQ((*rows)[1].since, now - 3);
    EXPECT_EQ((*rows)[1].window, "API | work");
}
