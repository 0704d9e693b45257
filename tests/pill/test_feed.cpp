#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <glib.h>

#include "companions/pill/feed.hpp"
#include "core/base/text.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::pill;

TEST(PillFeed, ParsesTheToolsLine) {
    struct Case {
        const char* text;
        std::optional<Entry> want;
    };
    const Case cases[] = {
        {"input\t2\tapi\t%4", Entry{"input", 2, "api", "%4", ""}},
        {"input\t2\tapi\t%4\tShip it?\n", Entry{"input", 2, "api", "%4", "Ship it?"}},
        {"done\t+3\tweb\t%1\r\n", Entry{"done", 3, "web", "%1", ""}},
        {"done\t-1\tweb\t%1", Entry{"done", -1, "web", "%1", ""}},
        // A trailing tab is content: a fifth, empty field.
        {"input\t1\tapi\t%4\t\n", Entry{"input", 1, "api", "%4", ""}},
        {"unsent\t5\ta b\t%9\tq\textra", Entry{"unsent", 5, "a b", "%9", "q"}},
        {"\u2028input\t1\tx\t%2\u2029\x0b", Entry{"input", 1, "x", "%2", ""}},
        {"\n\ninput\t1\t\t%2\n", Entry{"input", 1, "", "%2", ""}},
        {" input\t1\tx\t%2 ", Entry{" input", 1, "x", "%2 ", ""}},
        {"input\t2\tapi", std::nullopt},
        {"input\ttwo\tapi\t%4", std::nullopt},
        {"input\t 2\tapi\t%4", std::nullopt},
        {"input\t2.0\tapi\t%4", std::nullopt},
        {"input\t+-2\tapi\t%4", std::nullopt},
        {"input\t99999999999999999999\tapi\t%4", std::nullopt},
        {"", std::nullopt},
        {"\r\n", std::nullopt},
        {"input\t2\tap\xff\t%4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_entry(c.text), c.want) << debug_quote(c.text);
}

TEST(PillFeed, ReadsTheSettings) {
    struct Case {
        const char* text;
        double inset, linger;
        bool show;
    };
    const Case cases[] = {
        {"", 108, 0, true},
        {"inset=40\nlinger=10\nshow=0\n", 40, 10, false},
        {"inset= 40\t\n", 40, 0, true},
        {"inset=801\nlinger=-1\nshow=2\n", 108, 0, true},
        {"inset=800\nlinger=3600\n", 800, 3600, true},
        {"inset=20\ninset=30\n", 30, 0, true},
        {"inset =20\n", 108, 0, true},     // the key is not trimmed
        {"==inset=20\n", 20, 0, true},     // leading "=" dropped
        {"inset=\nlinger\nshow=1=1\n", 108, 0, true},
        {"colour=3\ninset=+5\n", 5, 0, true},
        {"inset=5x\nlinger=2.5\n", 108, 0, true},
        {"show=0\nshow=1\n", 108, 0, true},
    };
    for (const auto& c : cases) {
        Config got = parse_config(c.text);
        EXPECT_EQ(got.inset, c.inset) << c.text;
        EXPECT_EQ(got.linger, c.linger) << c.text;
        EXPECT_EQ(got.show, c.show) << c.text;
    }
}

// Starts a read and runs this thread's main loop until it answers; `ticks`
// counts the turns of a 10 ms timer meanwhile.
std::optional<Entry> read_now(int* ticks = nullptr) {
    bool answered = false;
    std::optional<Entry> got;
    read_entry([&](std::optional<Entry> e) {
        answered = true;
        got = std::move(e);
    });
    int turns = 0;
    guint timer = g_timeout_add(10, [](gpointer p) -> gboolean {
        ++*static_cast<int*>(p);
        return G_SOURCE_CONTINUE;
    }, &turns);
    while (!answered) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
    if (ticks) *ticks = turns;
    return got;
}

class PillTool : public ::testing::Test {
protected:
    test::TempDir dir{"qmp"};
    test::ScopedEnv env;
    std::string qm = dir / "qm";
    void SetUp() override {
        env.set("QM_ATTENTION_STATE", dir.path());
        env.set("QM_ATTENTION_QM", qm);
    }
    void tool(const std::string& body) { test::write_file(qm, "#!/bin/sh\n" + body + "\n", 0755); }
};

TEST_F(PillTool, RunsTheToolForTheEntry) {
    tool("echo \"$@\" >> '" + dir / "args" + "'; printf 'input\\t2\\tapi\\t%%4\\tWhich one?\\n'; echo noise >&2; exit 3");
    EXPECT_EQ(read_now(), (Entry{"input", 2, "api", "%4", "Which one?"}));
    EXPECT_EQ(test::read_file(dir / "args"), "attention pill\n");
}

TEST_F(PillTool, ToolThatHangsOrFloodsIsStoppedAndTheLoopRunsMeanwhile) {
    ::alarm(60);
    struct Case {
        const char* what;
        std::string body;
        bool tool_pid;   // the pid file names the tool (stopped by the pill), else a child of it
        bool slow;       // stopped by the time limit, with the main loop turning meanwhile
    };
    const Case cases[] = {
        // A whole line, then no end: the line does not count once it is killed.
        {"hangs", "printf 'input\\t2\\tapi\\t%%4\\n'; echo $$ > '" + dir / "pid" + "'; exec sleep 600", true, true},
        // A child holding the output open after the tool itself has ended.
        {"leaves a child", "sleep 600 & echo $! > '" + dir / "pid" + "'; printf 'input\\t2\\tapi\\t%%4\\n'",
         false, true},
        {"floods", "echo $$ > '" + dir / "pid" + "'; exec yes 'input\t2\tapi\t%4'", true, false},
    };
    for (const auto& c : cases) {
        tool(c.body);
        int ticks = 0;
        EXPECT_EQ(read_now(&ticks), std::nullopt) << c.what;
        if (c.slow) {
            EXPECT_GT(ticks, 0) << c.what;
        }
        pid_t pid = std::stoi(test::read_file(dir / "pid"));
        if (c.tool_pid) EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; })) << c.what;
        else ::kill(pid, SIGKILL);   // not the pill's to stop
    }
    ::alarm(0);
}

TEST_F(PillTool, NoEntryWithoutAnExecutableTool) {
    test::write_file(qm, "#!/bin/sh\nprintf 'input\\t2\\tapi\\t%%4\\n'\n", 0644);
    EXPECT_EQ(read_now(), std::nullopt);
    env.set("QM_ATTENTION_QM", "");
    EXPECT_EQ(read_now(), std::nullopt);
    env.set("QM_ATTENTION_QM", dir.path());   // a folder is not a program
    EXPECT_EQ(read_now(), std::nullopt);
    tool("exit 0");
    env.set("QM_ATTENTION_QM", qm);
    EXPECT_EQ(read_now(), std::nullopt);
}

TEST_F(PillTool, PathsFromTheEnvironment) {
    EXPECT_EQ(state_dir(), dir.path());
    EXPECT_EQ(qm_path(), qm);
    test::TempDir home{"qmh"};
    env.set("HOME", home.path());
    env.set("QM_ATTENTION_STATE", "");
    env.unset("QM_ATTENTION_QM");
    EXPECT_EQ(state_dir(), home.path() + "/.claude/qm-attention");
    EXPECT_EQ(qm_path(), home.path() + "/.local/bin/qm");
    env.set("QM_ATTENTION_STATE", "~/x");   // taken exactly as given
    EXPECT_EQ(state_dir(), "~/x");
}

TEST_F(PillTool, SettingsFileMissingOrNotText) {
    EXPECT_EQ(read_config().inset, 108);
    test::write_file(dir / "pill-config", "inset=12\nlinger=3\n");
    EXPECT_EQ(read_config().inset, 12);
    EXPECT_EQ(read_config().linger, 3);
    test::write_file(dir / "pill-config", "inset=12\n\xff\n");
    EXPECT_EQ(read_config().inset, 108);

    // Read up to a few KiB: a settings file that runs on (here a sparse 64 MiB
    // one) is no settings file, and is not read to its end.
    std::string text = "inset=12\n";
    text.resize(config_limit, '\n');
    test::write_file(dir / "pill-config", text);
    EXPECT_EQ(read_config().inset, 12);
    ASSERT_EQ(::truncate((dir / "pill-config").c_str(), 64 << 20), 0);
    EXPECT_EQ(read_config().inset, 108);
}

TEST_F(PillTool, JumpStartsTheDoorAndDoesNotWait) {
    std::string log = dir / "jump";
    tool("echo \"$@\" > '" + log + ".tmp'; mv '" + log + ".tmp' '" + log + "'; sleep 1");
    jump("%7");
    ASSERT_TRUE(test::eventually([&] { return test::read_file(log) == "attention door goto %7\n"; }));
    env.set("QM_ATTENTION_QM", dir / "missing");
    jump("%7");   // nothing happens, nothing fails
}
