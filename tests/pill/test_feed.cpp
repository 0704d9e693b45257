#include <gtest/gtest.h>

#include <unistd.h>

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
    EXPECT_EQ(read_entry(), (Entry{"input", 2, "api", "%4", "Which one?"}));
    EXPECT_EQ(test::read_file(dir / "args"), "attention pill\n");
}

TEST_F(PillTool, NoEntryWithoutAnExecutableTool) {
    test::write_file(qm, "#!/bin/sh\nprintf 'input\\t2\\tapi\\t%%4\\n'\n", 0644);
    EXPECT_EQ(read_entry(), std::nullopt);
    env.set("QM_ATTENTION_QM", "");
    EXPECT_EQ(read_entry(), std::nullopt);
    env.set("QM_ATTENTION_QM", dir.path());   // a folder is not a program
    EXPECT_EQ(read_entry(), std::nullopt);
    tool("exit 0");
    env.set("QM_ATTENTION_QM", qm);
    EXPECT_EQ(read_entry(), std::nullopt);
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
