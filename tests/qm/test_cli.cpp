/*
 * Runs the built qm tool as a child process and checks its command-line surface: help text against
 * the verb table, completion scripts for zsh, bash and fish, one-line failure reasons for bad
 * arguments, and the line-delimited JSON-RPC exchange of the mcp verb. The argument reader is also
 * called in-process with a hand-built verb to check how options and positionals are split. Tests
 * that touch state point QM_ATTENTION_STATE at a temporary folder, so runs do not share files.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/testenv.hpp"
#include "tools/qm/cli.hpp"

using namespace qm;
using test::qm_path;
using test::qm_run;

namespace {

// Counts newline characters, so a message with no trailing newline counts as zero lines and one
// ending in a newline counts as one.
size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(QmCli, HelpListsEveryVerbOfTheTable) {
    auto r = qm_run({"--help"});
    ASSERT_TRUE(r.ok());
    // Each verb's words, which may be a multi-word path, must appear after "qm " somewhere in the
    // help output, so a verb added to the table without help text fails here.
    for (const auto& v : tool::verbs())
        EXPECT_NE(r.out.find("qm " + std::string(v.words)), std::string::npos) << v.words;
}

TEST(QmCli, InstallerProbesExitZero) {
    // Help requests on nested verbs must exit zero and print text even though no tmux server or
    // state folder is set up for them.
    for (auto args : std::vector<std::vector<std::string>>{{"attention", "door", "--help"}, {"viewing", "--help"}}) {
        auto r = qm_run(args);
        EXPECT_TRUE(r.ok()) << args[0];
        EXPECT_FALSE(r.out.empty());
    }
    auto c = qm_run({"completions", "zsh"});
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.out.starts_with("#compdef"));
    // Every top-level verb is offered at the first word.
    EXPECT_NE(c.out.find("next=(attention viewing size repaint lazy-start"), std::string::npos);
}

TEST(QmCli, BashCompletionOffersTheWordsAfterWhatIsTyped) {
    test::TempDir dir;
    auto c = qm_run({"completions", "bash"});
    ASSERT_TRUE(c.ok()) << c.err;
    // The generated script is saved to a file so each case can source it in a fresh bash.
    test::write_file(dir.path() + "/qm.bash", c.out);
    struct Case {
        std::string words;  // the command line up to the word being completed
        std::string reply;
    };
    const std::vector<Case> cases{
        {"qm attention do", "door"},
        {"qm attention door step ''", "U D L R --help"},
        {"qm completions ''", "zsh bash fish --help"},
        {"qm size -t %1 ''", ""},   // past the verb's words: file names, as any command
        {"qm nosuch ''", ""},
    };
    for (const auto& k : cases) {
        // Each case sources the script, prints the registration with complete -p, fakes COMP_WORDS
        // from the case and points COMP_CWORD at its last word, then calls _qm and echoes the
        // reply; set -eu makes any error or unset variable exit nonzero. A '' word is an empty
        // word under the cursor.
        test::write_file(dir.path() + "/run.bash", "set -eu; . '" + dir.path() + "/qm.bash'; complete -p qm; COMP_WORDS=(" +
                                                       k.words +
                                                       "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qm; "
                                                       "echo \"${COMPREPLY[*]}\"\n");
        int code = -1;
        auto out = test::sh("bash '" + dir.path() + "/run.bash'", &code);
        EXPECT_EQ(code, 0) << k.words;
        // The first output line comes from complete -p; -o default is what lets bash fall back to
        // file names when _qm leaves COMPREPLY empty, as the size and unknown-verb cases expect.
        EXPECT_EQ(out, "complete -o default -F _qm qm\n" + k.reply + "\n") << k.words;
    }
}

TEST(QmCli, FishCompletionHasOneRulePerPrefix) {
    auto c = qm_run({"completions", "fish"});
    ASSERT_TRUE(c.ok()) << c.err;
    EXPECT_TRUE(c.out.starts_with("# fish completion for qm"));
    EXPECT_NE(c.out.find("function __qm_after\n"), std::string::npos);
    EXPECT_NE(c.out.find("complete -c qm -f -n \"__qm_after ''\" -a 'attention viewing size repaint lazy-start"),
              std::string::npos);
    EXPECT_NE(c.out.find("complete -c qm -f -n \"__qm_after 'attention door step'\" -a 'U D L R --help'\n"),
              std::string::npos);
    // Every line is a comment, blank, part of the one function, or a rule.
    bool in_function = false;
    // in_function is set before the check and cleared after it, so both the function line and its
    // closing end line count as inside the function.
    for (const auto& line : split_lines(c.out)) {
        if (line.starts_with("function ")) in_function = true;
        bool ok = in_function || line.empty() || line.starts_with("#") || line.starts_with("complete -c qm -f -n ");
        EXPECT_TRUE(ok) << line;
        if (line == "end") in_function = false;
    }
}

TEST(QmCli, BadArgumentsExitNonZeroWithOneLineReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases{
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"attention", "door", "frob"}, "unknown command 'attention door frob'"},
        {{"attention", "door", "step"}, "missing argument"},
        {{"attention", "door", "step", "X"}, "want U, D, L or R, got X"},
        {{"attention", "door", "goto", "%1", "%2"}, "unexpected argument %2"},
        {{"attention", "door", "goto", "api"}, "not a pane id: api"},
        {{"attention", "door", "owed", "--yaml"}, "unknown option --yaml"},
        {{"attention", "door", "volume", "101"}, "volume is 0-100, got 101"},
        {{"attention", "door", "mute", "soon"}, "want off, --raw or minutes"},
        {{"attention", "door", "pane", "x"}, "want a pane index, got x"},
        {{"attention", "hook", "stop", "--pane"}, "--pane wants a value"},
        {{"attention", "hook", "stop", "--pane", "../etc"}, "not a pane id: ../etc"},
        {{"size", "huge", "-t", "%1"}, "want spot, full, half or restore, got huge"},
        {{"bottom", "--page", "sideways", "-t", "%1"}, "--page wants up or down"},
        {{"grab", "--at", "%1", "x"}, "not a row: x"},
        {{"lazy-start", "1"}, "not a pane id: 1"},
        {{"completions", "tcsh"}, "want zsh, bash or fish, got tcsh"},
        {{"viewing", "show"}, "want set or clear, got show"},
    };
    test::TempDir state;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", state.path());
    // Pointing TMUX_TMPDIR at an empty folder leaves the tool no tmux server, so each failure must
    // come from argument checking alone.
    env.set("TMUX_TMPDIR", state.path());  // no server here
    for (const auto& c : cases) {
        auto r = qm_run(c.args);
        EXPECT_FALSE(r.ok()) << c.args[0];
        // Exactly one stderr line, holding the case's reason as a substring.
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(QmCli, DictateWatchKeepsRunningUntilStopped) {
    int code = -1;
    // GNU timeout exits 124 when it had to send the signal; any other code means watch ended on
    // its own within half a second.
    test::sh("timeout -s TERM 0.5 '" + qm_path + "' dictate watch 2>/dev/null", &code);
    EXPECT_EQ(code, 124);  // still running when timeout stopped it
}

TEST(QmCli, RetiredScriptPathIsSkippedByTheDoor) {
    test::TempDir state;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", state.path());
    // The retired script path is accepted but not run; the answer is the default volume, 70, as
    // with no script at all.
    auto r = qm_run({"attention", "door", "--script", "/home/u/.claude/scripts/qm-attention.sh", "volume", "--raw"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "70\n");
}

TEST(QmCli, ReaderTakesOptionsWithValuesAndKeepsNegativeNumbersPositional) {
    // -t is declared as taking a value and --raw as a flag; -5 stays positional though it starts
    // with a dash, and after "--" even --raw is positional.
    tool::Verb v{"x", "", "", {{"--raw", false}, {"-t", true}}, 0, 2, nullptr, {}};
    std::vector<std::string> in{"-t", "%3", "--raw", "-5", "--", "--raw"};
    auto a = tool::read_args(v, in);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->value("-t"), "%3");
    EXPECT_TRUE(a->has("--raw"));
    EXPECT_EQ(a->pos, (std::vector<std::string>{"-5", "--raw"}));
}

TEST(QmMcp, HandshakeAndEmptyToolList) {
    // Five input lines: a request, a notification, a request with a string id, an unknown method,
    // and a line that is not JSON.
    std::string in =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":"b","method":"tools/list","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"
        "\n"
        "not json\n";
    auto r = qm_run({"mcp"}, in);
    ASSERT_TRUE(r.ok()) << r.err;
    std::vector<json::Json> msgs;
    size_t a = 0, b;
    // Splits stdout on newlines; each reply must be one complete JSON document on its own line.
    while ((b = r.out.find('\n', a)) != std::string::npos) {
        auto j = json::parse(r.out.substr(a, b - a));
        ASSERT_TRUE(j) << r.out;
        msgs.push_back(*j);
        a = b + 1;
    }
    // Four replies for five lines: the notification has no id and so gets no response.
    ASSERT_EQ(msgs.size(), 4u) << r.out;  // the notification gets no answer
    EXPECT_EQ(msgs[0]["id"], 1);
    EXPECT_EQ(msgs[0]["result"]["protocolVersion"], "2025-03-26");
    EXPECT_TRUE(msgs[0]["result"]["capabilities"].contains("tools"));
    EXPECT_EQ(msgs[0]["result"]["serverInfo"]["name"], "qm");
    EXPECT_EQ(msgs[1]["id"], "b");
    EXPECT_EQ(msgs[1]["result"]["tools"], json::Json::array());
    // JSON-RPC codes: -32601 method not found for resources/list, and -32700 parse error for the
    // bad line, whose id is null because none could be read.
    EXPECT_EQ(msgs[2]["error"]["code"], -32601);
    EXPECT_EQ(msgs[3]["error"]["code"], -32700);
    EXPECT_TRUE(msgs[3]["id"].is_null());
}
