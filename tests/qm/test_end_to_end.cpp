// labels: tmux
#include <gtest/gtest.h>

#include "core/attention/attention.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::qm_path;
using test::qm_run;

// What the tool's hooks write is exactly what the waiting list reads.
TEST(QmEndToEnd, HooksReadBackByTheWaitingList) {
    test::TmuxEnv t;
    test::TempDir work{"qmw"};
    // With both variables unset, the hook processes and the in-process reader below must settle on
    // the same default state location; every read-back in this test depends on that.
    t.env().unset("QM_ATTENTION_STATE");
    t.env().unset("QM_ATTENTION_SOCKET");
    t.env().set("QM_ATTENTION_TMUX", "/usr/bin/tmux");
    // The window gets four panes, and indexes 0 to 3 become the asking, done, working and unsent
    // panes below.
    t.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "api", "-c", work.path(), "sleep 600"});
    t.tmux({"set-option", "-w", "-t", "quiltmark:api", "@name", "API | board"});
    t.tmux({"split-window", "-t", "quiltmark:api", "sleep 600"});
    t.tmux({"split-window", "-t", "quiltmark:api", "sleep 600"});
    t.tmux({"split-window", "-t", "quiltmark:api", "sleep 600"});
    auto pane = [&](int i) {
        return t.tmux({"display-message", "-p", "-t", "quiltmark:api." + std::to_string(i), "#{pane_id}"});
    };
    std::string asking = pane(0), done = pane(1), working = pane(2), unsent = pane(3);
    // An ASSERT inside this lambda returns only from the lambda, so a failed hook is reported but
    // the test goes on to the list checks.
    auto hook = [&](const std::string& verb, const std::string& p, const std::string& in) {
        auto r = qm_run({"attention", "hook", verb, "--pane", p}, in);
        ASSERT_TRUE(r.ok()) << verb << ": " << r.err;
    };
    hook("stop", done, R"({"last_assistant_message":"All green."})");
    hook("input", asking, R"({"message":"Overwrite \"main.cpp\"?\nIt changed on disk."})");
    hook("progress", working, R"({"tool_name":"TodoWrite","tool_input":{"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"}]}})");
    hook("progress", working, R"({"tool_name":"Read","tool_input":{"file_path":"/src/x.cpp"},"cwd":"/src"})");
    // The tab and the trailing newline are expected to come back folded into "ship it".
    hook("unsent", unsent, "ship\tit\n");

    auto list = attention::list();
    ASSERT_TRUE(list) << list.error();
    // The expected order is unsent, input, stop, then working, with ordinals 1, (input), 3 and 0,
    // whatever order the hooks ran in.
    ASSERT_EQ(list->size(), 4u);
    const auto& u = (*list)[0];
    EXPECT_EQ(u.pane, unsent);
    EXPECT_EQ(u.kind, "unsent");
    EXPECT_EQ(u.ordinal, 1u);
    EXPECT_EQ(u.asking, "ship it");
    const auto& q = (*list)[1];
    EXPECT_EQ(q.pane, asking);
    EXPECT_EQ(q.kind, "input");
    EXPECT_EQ(q.asking, "Overwrite \"main.cpp\"?\nIt changed on disk.");
    EXPECT_EQ(q.window, "API | board");
    EXPECT_EQ(q.cwd, work.path());
    const auto& d = (*list)[2];
    EXPECT_EQ(d.pane, done);
    EXPECT_EQ(d.kind, "stop");
    EXPECT_EQ(d.glyph, "✓");
    EXPECT_EQ(d.ordinal, 3u);
    const auto& w = (*list)[3];
    EXPECT_EQ(w.pane, working);
    EXPECT_EQ(w.kind, "working");
    EXPECT_EQ(w.ordinal, 0u);
    ASSERT_TRUE(w.progress);
    EXPECT_EQ(w.progress->tool, "Read");
    EXPECT_EQ(w.progress->detail, "/src/x.cpp");
    ASSERT_TRUE(w.progress->todos);
    EXPECT_EQ(w.progress->todos->total, 2u);
    EXPECT_EQ(w.progress->todos->done, 1u);
    EXPECT_EQ(w.progress->todos->doing, "b");
    // A working entry's since is taken from its progress record's timestamp.
    EXPECT_EQ(w.since, *w.progress->ts);

    // The door's owed list reads back through the core's reader too.
    t.env().set("QM_ATTENTION_QM", qm_path);
    auto owed = attention::owed();
    ASSERT_TRUE(owed) << owed.error();
    ASSERT_EQ(owed->size(), 1u);
    EXPECT_EQ((*owed)[0].pane, done);
    EXPECT_EQ((*owed)[0].message, "All green.");
    // The verdict "FYI" for "All green." agrees with the local check's cases for messages with no
    // question at the end.
    EXPECT_TRUE((*owed)[0].queued);
    EXPECT_EQ((*owed)[0].verdict, "FYI");

    // Answering through the door empties the list for that pane.
    ASSERT_TRUE(attention::owed_dismiss(done));
    ASSERT_TRUE(attention::set_volume(35));
    EXPECT_EQ(attention::volume(), 35);
    ASSERT_TRUE(attention::set_mute(60));
    auto left = attention::mute_remaining();
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 3500u);
    list = attention::list();
    ASSERT_TRUE(list);
    // Dismissing the done pane's debt drops its stop entry, so four entries become three.
    EXPECT_EQ(list->size(), 3u);
}
