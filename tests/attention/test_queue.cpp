#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

#include "core/attention/attention.hpp"
#include "core/base/host.hpp"
#include "core/attention/queue.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using attention::queue::Row;

namespace {

const std::string fixtures = QM_TEST_FIXTURES;
const std::string state_fixture = fixtures + "/attention/state";
constexpr int64_t fixture_now = 1700000200;

std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// The fixture state folder listed against the fixture tmux answers, at a fixed time.
std::string fixture_list() {
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", state_fixture);
    auto infos = attention::queue::parse_pane_infos(test::read_file(fixtures + "/attention/tmux-infos.txt"));
    auto live = attention::queue::parse_panes(test::read_file(fixtures + "/attention/tmux-commands.txt"));
    auto rows = attention::queue::sorted_rows(test::read_file(state_fixture + "/queue"), live, fixture_now);
    return attention::queue::list_json(infos, rows, fixture_now);
}

}  // namespace

TEST(QueueFold, LogLinesFoldIntoOneRowPerPane) {
    struct Case {
        const char* what;
        std::string log;
        std::vector<Row> rows;
    } cases[] = {
        {"input outranks finishing; the first stamp stays",
         lines({"100\t%1\tstop", "120\t%1\tinput", "130\t%1\tstop"}), {{"%1", "input", 100}}},
        {"release forgets the pane", lines({"100\t%1\tinput", "110\t%1\trelease", "200\t%1\tstop"}),
         {{"%1", "stop", 200}}},
        {"unsent replaces input", lines({"1\t%1\tinput", "2\t%1\tunsent"}), {{"%1", "unsent", 1}}},
        {"input never replaces unsent", lines({"1\t%1\tunsent", "2\t%1\tinput"}), {{"%1", "unsent", 1}}},
        {"a later finishing event replaces nothing", lines({"1\t%1\tstop", "2\t%1\tidle"}), {{"%1", "stop", 1}}},
        {"one TAB is not an event; nothing after the second TAB is an empty finish",
         lines({"5\t%1", "6\t%2\t"}), {{"%2", "", 6}}},
        {"fields after the event are ignored; CR stays in the event", "7\t%3\tinput\tx\n8\t%4\tinput\r\n",
         {{"%3", "input", 7}, {"%4", "input\r", 8}}},
        {"the last line needs no line feed", "9\t%5\tunsent", {{"%5", "unsent", 9}}},
        {"release of an unknown pane is harmless", lines({"1\t%9\trelease"}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(attention::queue::derive(c.log), c.rows) << c.what;
}

TEST(QueueFold, TimeStampsReadAsUnixSeconds) {
    struct Case {
        std::string text;
        int64_t secs;
    } cases[] = {
        {"1700000000", 1700000000},
        {"1700000000123", 1700000000},  // milliseconds
        {"1700000000.9", 1700000000},
        {" \t42abc", 42},
        {"abc", 0},
        {"", 0},
        {"+7", 7},
        {"-7", -7},
        {"1.2.3", 1},
        {"5-3", 5},
        {"+", 0},
        {".", 0},
        {"100000000000", 100000000000},  // the limit itself stays seconds
        {"99999999999999999999999999", INT64_MAX},
        {"-99999999999999999999999999", INT64_MIN},
        {std::string(400, '9'), INT64_MAX},  // beyond a double
        {"-" + std::string(400, '9') + ".5", INT64_MIN},
        {"0." + std::string(400, '0') + "1", 0},  // below a double
        {"5.", 5},
        {".5", 0},
        {"+-5", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(attention::queue::leading_number(c.text), c.secs) << '"' << c.text << '"';
}

// The desktop program's toolkit takes the user's locale, where "." may not
// be the decimal point; a stamp with a fraction must still read.
TEST(QueueFold, TimeStampsReadTheSameInAnyLocale) {
    test::TempDir dir;
    test::ScopedEnv env;
    int code = -1;
    test::sh("localedef -i de_DE -f UTF-8 '" + dir / "de_DE.UTF-8" + "' 2>/dev/null", &code);
    env.set("LOCPATH", dir.path());
    if (code != 0 || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no comma-decimal locale here";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(attention::queue::leading_number("1700000000.9"), 1700000000);
    EXPECT_EQ(attention::queue::leading_number("1700000000123.5"), 1700000000);
    EXPECT_EQ(attention::queue::leading_number("+.5"), 0);
    EXPECT_EQ(attention::queue::leading_number("7,5"), 7);
    std::setlocale(LC_NUMERIC, "C");
}

TEST(QueueFold, ShellPanesDropStaleRowsAndOrderIsByUrgencyThenAge) {
    auto live = attention::queue::parse_panes("%1 zsh\n%2 node\r\n%3 zsh\n\n   \n%4 bash extra words\n%5\n%6 zshx\n");
    EXPECT_EQ(live.all.size(), 6u);
    EXPECT_EQ(live.shells, (std::unordered_set<std::string>{"%1", "%3", "%4"}));
    int64_t now = 10'000;
    std::string log = lines({
        "9820\t%1\tstop",    // 180 s old at a shell: kept
        "9819\t%3\tstop",    // 181 s old at a shell: dropped
        "1000\t%2\tstop",    // old, but its agent still runs: kept
        "9900\t%6\tinput",   // not a shell name
        "9500\t%5\tinput",
        "5000\t%4\tunsent",  // unsent at a shell and old: dropped like any row
        "1\t%8\tunsent",     // not live
        "2\t\tinput",        // no pane id
    });
    auto rows = attention::queue::sorted_rows(log, live, now);
    std::vector<Row> want{{"%5", "input", 9500}, {"%6", "input", 9900}, {"%2", "stop", 1000}, {"%1", "stop", 9820}};
    EXPECT_EQ(rows, want);
}

TEST(QueueText, ColoursGlyphsQuestionsAndStrings) {
    struct Colour {
        const char* kind;
        int64_t age;
        const char* colour;
    } colours[] = {
        {"unsent", 179, "colour208"}, {"unsent", 180, "red"},      {"input", 179, "yellow"},
        {"input", 180, "colour208"},  {"input", 359, "colour208"}, {"input", 360, "red"},
        {"stop", 179, "green"},       {"stop", 180, "colour208"},  {"", 360, "red"},
        {"stop", -50, "green"},
    };
    for (const auto& c : colours) EXPECT_EQ(attention::queue::colour(c.kind, c.age), c.colour) << c.kind << ' ' << c.age;
    EXPECT_EQ(attention::queue::glyph("input"), "⚠");
    EXPECT_EQ(attention::queue::glyph("unsent"), "↩");
    EXPECT_EQ(attention::queue::glyph("working"), "●");
    EXPECT_EQ(attention::queue::glyph("stop"), "✓");
    EXPECT_EQ(attention::queue::glyph(""), "✓");

    EXPECT_EQ(attention::queue::unsent_text("a\tb\tc\td\nmore\n"), "c");
    EXPECT_EQ(attention::queue::unsent_text("a\tb\nmore"), "");
    EXPECT_EQ(attention::queue::unsent_text("just a reply\nmore"), "just a reply");
    EXPECT_EQ(attention::queue::unsent_text("no line end"), "no line end");

    EXPECT_EQ(attention::queue::json_str("tab\there \"q\" back\\slash é/\x01\x1f\b\f\r\n"),
              "\"tab\\there \\\"q\\\" back\\\\slash é/\\u0001\\u001f\\b\\f\\r\\n\"");
    EXPECT_EQ(attention::queue::file_id("%12"), "12");
    EXPECT_EQ(attention::queue::file_id("12"), "12");
    EXPECT_EQ(attention::queue::file_id("%%3"), "%3");
}

TEST(QueueText, PaneListingsSplitAtBars) {
    auto infos = attention::queue::parse_pane_infos("%1|/a|api\r\n|/b|lost\n%2|/c|web|with|bars\n%3\n%4|/d\n\n");
    std::vector<attention::queue::PaneInfo> want{
        {"%1", "/a", "api"}, {"%2", "/c", "web|with|bars"}, {"%3", "", ""}, {"%4", "/d", ""}};
    EXPECT_EQ(infos, want);
}

// The whole list text, byte for byte: queue rows in urgency order with
// ordinals 1..n, their questions and progress, then working panes in tmux
// order, each pane once.
TEST(QueueList, FixtureStateGivesTheExactText) {
    std::string want =
        "[\n"
        R"(  {"pane":"%3","ordinal":1,"kind":"unsent","glyph":"↩","since":1700000190,"age":10,"colour":"colour208","window":"api","cwd":"/w/api","asking":"send this","progress":null},)"
        "\n"
        R"(  {"pane":"%1","ordinal":2,"kind":"input","glyph":"⚠","since":1700000000,"age":200,"colour":"colour208","window":"api","cwd":"/w/api","asking":"Which file?\n  the \"old\" one\\or\tthe new","progress":{"ts":1700000150,"tool":"Edit","detail":"core/queue.cpp","unknown":1}},)"
        "\n"
        R"(  {"pane":"%2","ordinal":3,"kind":"input","glyph":"⚠","since":1700000110,"age":90,"colour":"yellow","window":"web|with|bars","cwd":"/w/web","asking":"Proceed?","progress":null},)"
        "\n"
        R"(  {"pane":"%7","ordinal":4,"kind":"","glyph":"✓","since":1700000070,"age":130,"colour":"green","window":"x","cwd":"/w/x","asking":"","progress":null},)"
        "\n"
        R"(  {"pane":"%11","ordinal":5,"kind":"stop","glyph":"✓","since":1700000100,"age":100,"colour":"green","window":"y","cwd":"/w/y","asking":"","progress":null},)"
        "\n"
        R"(  {"pane":"%8","ordinal":0,"kind":"working","glyph":"●","since":1700000100,"age":100,"colour":"working","window":"api","cwd":"/w/api","asking":"","progress":{"ts":1700000100,"tool":"Bash","cwd":"/w/api","todos":{"total":3,"done":1,"doing":"Write tests","items":[{"content":"Read","status":"completed"},{"content":"Write tests","status":"in_progress"},{"content":"Ship","status":"pending"}]}}},)"
        "\n"
        R"(  {"pane":"%10","ordinal":0,"kind":"working","glyph":"●","since":1700000120,"age":80,"colour":"working","window":"api","cwd":"/w/api","asking":"","progress":null})"
        "\n]\n";
    EXPECT_EQ(fixture_list(), want);
}

TEST(QueueList, TextReadsBackIntoRecords) {
    auto rows = attention::list_from_text(fixture_list());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 7u);
    const auto& q = (*rows)[1];
    EXPECT_EQ(q.pane, "%1");
    EXPECT_EQ(q.asking, "Which file?\n  the \"old\" one\\or\tthe new");
    ASSERT_TRUE(q.progress);
    EXPECT_EQ(q.progress->tool, "Edit");
    EXPECT_EQ(q.progress->ts, 1700000150);
    EXPECT_FALSE(q.progress->todos);
    const auto& w = (*rows)[5];
    EXPECT_EQ(w.kind, "working");
    ASSERT_TRUE(w.progress && w.progress->todos);
    EXPECT_EQ(w.progress->todos->doing, "Write tests");
    ASSERT_EQ(w.progress->todos->items.size(), 3u);
    EXPECT_EQ(w.progress->todos->items[1], (attention::TodoItem{"Write tests", "in_progress"}));
    // A half-written progress file leaves the pane working but without progress.
    EXPECT_EQ((*rows)[6].pane, "%10");
    EXPECT_FALSE((*rows)[6].progress);
}

TEST(QueueList, ForeignProgressFilesNeverBreakTheList) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", dir.path());
    std::vector<attention::queue::PaneInfo> panes;
    // Valid alone, but one level too deep once inside the list's array and row.
    const std::string deep = "{\"ts\":100,\"x\":" + std::string(126, '[') + std::string(126, ']') + "}\n";
    const std::string nul_after = std::string("{\"ts\":100,\"a\":1}\0\n", 18);
    const std::string huge = "{\"ts\":100,\"detail\":\"" + std::string(attention::queue::max_progress_bytes, 'x') + "\"}\n";
    const std::string files[] = {
        deep,
        nul_after,
        "{\"ts\":100,\"tool\":7}\n",                 // wrong type
        "{\"ts\":100,\"ts\":101}\n",                 // duplicate key
        "[\"ts\":100,\n",                            // not JSON
        "{\"ts\":100,\"todos\":{\"total\":1}}\n",    // todos without done
        "{\"ts\":100,\"todos\":{\"total\":-1,\"done\":0}}\n",
        "{\"ts\":100,\n\"ts\":5}\n",                 // two lines: the first carries the stamp
        "{\"ts\":0100,\"tool\":\"x\"}\n",            // a number JSON itself refuses
        "{\"ts\":99999999999999999999,\"x\":1}\n",   // beyond a time stamp: no entry
    };
    int n = 0;
    for (const std::string& f : files) {
        ++n;
        test::write_file(dir / ("progress/" + std::to_string(n) + ".json"), f);
        panes.push_back({"%" + std::to_string(n), "/p", "w"});
    }
    std::string text = attention::queue::list_json(panes, {}, 1000);
    auto rows = attention::list_from_text(text);
    ASSERT_TRUE(rows) << rows.error() << "\n" << text;
    ASSERT_EQ(rows->size(), 9u) << text;
    for (const auto& r : *rows) {
        EXPECT_EQ(r.kind, "working");
        EXPECT_EQ(r.since, 100) << r.pane;
        EXPECT_EQ(r.age, 900);
        EXPECT_FALSE(r.progress) << r.pane;
    }
}

TEST(QueueList, ReadersTakeBoundedTextAndNeverFollowALinkedFolder) {
    test::TempDir dir, elsewhere;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", dir.path());
    // A 1 MiB question reaches the list cut to the reader's limit.
    test::write_file(dir / "asking/1", std::string(1 << 20, 'q') + "\n");
    test::write_file(dir / "progress/1.json", "{\"ts\":100,\"tool\":\"Edit\"}\n");
    // Folders planted as links are not read through.
    test::write_file(elsewhere / "2", "secret question\n");
    test::write_file(elsewhere / "2.json", "{\"ts\":100,\"tool\":\"Edit\"}\n");
    std::filesystem::create_symlink(elsewhere.path(), dir / "unsent");
    std::filesystem::create_symlink(elsewhere.path(), dir / "progress-link");
    std::vector<attention::queue::Row> rows{{"%1", "input", 100}, {"%2", "unsent", 100}};
    std::string text = attention::queue::list_json({{"%1", "/p", "w"}, {"%2", "/p", "w"}}, rows, 1000);
    auto list = attention::list_from_text(text);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].pane, "%1");
    EXPECT_TRUE((*list)[0].asking == std::string(attention::queue::max_text_bytes, 'q'));
    EXPECT_TRUE((*list)[0].progress);
    EXPECT_EQ((*list)[1].pane, "%2");
    EXPECT_EQ((*list)[1].asking, "");

    // A progress file too big to use gives its row no progress.
    test::write_file(dir / "progress/1.json",
                     "{\"ts\":100,\"detail\":\"" + std::string(attention::queue::max_progress_bytes, 'x') + "\"}\n");
    list = attention::list_from_text(attention::queue::list_json({{"%1", "/p", "w"}}, {{"%1", "input", 100}}, 1000));
    ASSERT_TRUE(list && list->size() == 1u);
    EXPECT_FALSE((*list)[0].progress);

    std::filesystem::remove_all(dir / "progress");
    std::filesystem::create_symlink(elsewhere.path(), dir / "progress");
    EXPECT_EQ(attention::queue::state_file("progress/2.json"), std::nullopt);
    EXPECT_EQ(attention::queue::list_json({{"%2", "/p", "w"}}, {}, 1000), "[]\n");
}

TEST(QueueList, LogIsReadUpToItsLimitInWholeLines) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", dir.path());
    // A line that straddles the limit would fold as pane %12 finishing; the
    // lines after it are not read at all.
    std::string log = "100\t%1\tinput\n";
    const size_t straddle_at = attention::queue::max_log_bytes - 5;
    while (log.size() + 40 < straddle_at) log += "100\t%9\tstop\n";
    log += "100\t%9\tstop\t" + std::string(straddle_at - log.size() - 13, 'x') + "\n";
    ASSERT_EQ(log.size(), straddle_at);
    log += "100\t%12\tinput\n100\t%3\tinput\n";
    ASSERT_GT(log.size(), attention::queue::max_log_bytes);
    test::write_file(dir / "queue", log);
    std::vector<std::string> panes;
    for (const auto& row : attention::queue::derive(attention::queue::read_log())) panes.push_back(row.pane + " " + row.kind);
    EXPECT_EQ(panes, (std::vector<std::string>{"%1 input", "%9 stop"}));
}

TEST(QueueList, WorkingEntriesNeedAFinishedFileWithAPlainStamp) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", dir.path());
    struct Case {
        const char* file;
        bool entry;
    } cases[] = {
        {"{\"ts\":1700000000,\"tool\":\"Bash\"}\n", true},
        {"{\"ts\":1700000000,\"tool\":\"Bash\"}", false},   // still being written
        {"{\"ts\": 1700000000,\"tool\":\"Bash\"}\n", false},  // space after the colon
        {"{\"tool\":\"Bash\",\"ts\":1700000000}\n", false},   // last key: "}" follows
        {"{\"tool\":\"Bash\"}\n", false},
        {"{\"ts\":,\"x\":1}\n", false},
        {"{\"tool\":\"a\"}\n{\"ts\":1700000000,\"b\":1}\n\n", true},  // a later line may carry it
        {"", false},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "progress/5.json", c.file);
        std::string text = attention::queue::list_json({{"%5", "/p", "w"}}, {}, 1700000100);
        if (c.entry) {
            auto rows = attention::list_from_text(text);
            ASSERT_TRUE(rows && rows->size() == 1) << c.file << text;
            EXPECT_EQ((*rows)[0].since, 1700000000);
            EXPECT_EQ((*rows)[0].age, 100);
        } else {
            EXPECT_EQ(text, "[]\n") << c.file;
        }
    }
}

TEST(QueueList, RecordsWriteEveryFieldInOrder) {
    attention::Waiting w;
    w.pane = "%1";
    w.ordinal = 2;
    w.kind = "input";
    w.glyph = "⚠";
    w.since = 5;
    w.age = -1;
    w.colour = "yellow";
    w.window = "api";
    w.cwd = "/w";
    EXPECT_EQ(json::dump(attention::to_json(w)),
              R"({"pane":"%1","ordinal":2,"kind":"input","glyph":"⚠","since":5,"age":-1,"colour":"yellow","window":"api","cwd":"/w","asking":null,"progress":null})");
    attention::Progress p;
    p.todos = attention::Todos{3, 1, std::nullopt, {{"a", "pending"}}};
    EXPECT_EQ(json::dump(attention::to_json(p)),
              R"({"tool":null,"detail":null,"cwd":null,"todos":{"total":3,"done":1,"doing":null,"items":[{"content":"a","status":"pending"}]},"ts":null})");
}

TEST(QueueList, ReadingErrorsNameTheShape) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "invalid type: map, expected a sequence"},
        {R"([{"pane":"%1"}])", "missing field `ordinal`"},
        {R"([{"pane":"%1","ordinal":-1}])", "invalid value: integer `-1`, expected u32"},
        {"[", ""},
    };
    for (const auto& c : cases) {
        auto r = attention::list_from_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with("the queue list is not the shape the board reads: " + c.error))
            << r.error();
    }
}

// The real listing path against a fake tmux that answers by format.
class QueueFakeTmux : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("QM_ATTENTION_TMUX", fixtures + "/bin/fake-tmux-list-panes");
        env.set("QM_ATTENTION_SOCKET", "sock-test");
        env.set("FAKE_TMUX_LOG", dir / "calls");
        env.set("FAKE_TMUX_INFOS", fixtures + "/attention/tmux-infos.txt");
        env.set("FAKE_TMUX_COMMANDS", fixtures + "/attention/tmux-commands.txt");
        env.set("QM_ATTENTION_STATE", dir / "state");
        std::filesystem::create_directories(dir / "state");
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::string all = test::read_file(dir / "calls");
        size_t a = 0, b;
        while ((b = all.find('\n', a)) != std::string::npos) {
            out.push_back(all.substr(a, b - a));
            a = b + 1;
        }
        return out;
    }
    test::TempDir dir;
    test::ScopedEnv env;
};

TEST_F(QueueFakeTmux, TwoListingsWithTheSocketAndLocale) {
    int64_t now = attention::queue::now_secs();
    test::write_file(dir / "state/queue", std::to_string(now - 10) + "\t%2\tinput\n" + std::to_string(now - 400) +
                                              "\t%6\tstop\n" + std::to_string(now - 20) + "\t%7\tstop\n");
    auto rows = attention::list();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].pane, "%2");
    EXPECT_EQ((*rows)[0].window, "web|with|bars");
    EXPECT_EQ((*rows)[0].colour, "yellow");
    EXPECT_EQ((*rows)[1].pane, "%7");
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    std::string locale = std::string("LC_CTYPE=") + host::tmux_locale;
    EXPECT_EQ(c[0], locale + " [-L] [sock-test] [list-panes] [-a] [-F] [#{pane_id}|#{pane_current_path}|#{?@name,#{@name},#W}]");
    EXPECT_EQ(c[1], locale + " [-L] [sock-test] [list-panes] [-a] [-F] [#{pane_id} #{pane_current_command}]");
}

TEST_F(QueueFakeTmux, EmptyLogAsksTmuxOnceAndStillListsWorkingPanes) {
    test::write_file(dir / "state/queue", "");
    EXPECT_EQ(attention::queue::list(), "[]\n");
    EXPECT_EQ(calls().size(), 1u);
    test::write_file(dir / "state/progress/8.json", "{\"ts\":1700000000,\"tool\":\"x\"}\n");
    auto rows = attention::list();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);  // %8 is listed twice by tmux: one entry
    EXPECT_EQ((*rows)[0].pane, "%8");
    EXPECT_EQ((*rows)[0].ordinal, 0u);
}

TEST_F(QueueFakeTmux, FailingOrMissingTmuxListsNothingLive) {
    int64_t now = attention::queue::now_secs();
    test::write_file(dir / "state/queue", std::to_string(now) + "\t%2\tinput\n");
    env.set("FAKE_TMUX_CODE", "1");  // the answer still counts
    EXPECT_EQ(attention::list()->size(), 1u);
    env.set("QM_ATTENTION_TMUX", dir / "no-such-tmux");
    EXPECT_EQ(attention::queue::list(), "[]\n");
    env.set("QM_ATTENTION_TMUX", "");  // empty counts as unset: the platform's tmux, no server there
    env.set("TMUX_TMPDIR", dir.path());
    EXPECT_EQ(attention::queue::list(), "[]\n");
}

TEST(QueueState, StateFolderAndFiles) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("HOME", dir.path());
    env.set("QM_ATTENTION_STATE", "");
    EXPECT_EQ(attention::queue::state_dir(), dir.path() + "/.claude/qm-attention");
    env.unset("HOME");
    EXPECT_EQ(attention::queue::state_dir(), ".claude/qm-attention");
    env.set("QM_ATTENTION_STATE", dir.path());
    EXPECT_EQ(attention::queue::state_dir(), dir.path());
    test::write_file(dir / "asking/1", "");
    test::write_file(dir / "asking/2", "bad \xff byte");
    EXPECT_EQ(attention::queue::state_file("asking/1"), std::nullopt);
    EXPECT_EQ(attention::queue::state_file("asking/2"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(attention::queue::state_file("asking/3"), std::nullopt);
    EXPECT_EQ(attention::queue::read_log(), "");
}
