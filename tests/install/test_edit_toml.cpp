/*
 * Tests the edits made to a Codex TOML config. They insert the notify line with its comment,
 * insert the quiltmark MCP server table, and strip both again. Golden tables pin exact output, and
 * refusal tables match error messages by prefix. A corpus test runs both inserts in either order,
 * checks that repeat inserts report nothing to do, and that strips give back the input. Every
 * produced text is also parsed by Python's tomllib through expect_toml, so outputs must be valid
 * TOML to a second parser.
 */
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/install/edit_toml.hpp"

using namespace qm;
using namespace qm::install;

namespace {

// The qm binary path passed to every insert; n and mcp below hold the text expected for it.
const std::string q = "/h/.local/bin/qm";
const std::string n = R"(notify = ["/h/.local/bin/qm", "attention", "hook", "codex-notify"])";
const std::string c = std::string(notify_comment);
// The expected MCP table: its marker comment, header, command and args, ending in a newline.
const std::string mcp = std::string(mcp_comment) + "\n[mcp_servers.quiltmark]\ncommand = \"/h/.local/bin/qm\"\nargs = [\"mcp\"]\n";

// Every text given must read as TOML with a second, independent parser.
void expect_toml(const std::vector<std::string>& texts) {
    // Each text is followed by a NUL, so splitting on NUL gives one piece per text plus an empty
    // last piece, which the script's [:-1] drops.
    std::string input;
    for (const auto& t : texts) input += t + '\0';
    proc::Cmd cmd = proc::cmd("python3", {"-c", R"(
import sys, tomllib
for i, t in enumerate(sys.stdin.buffer.read().split(b"\0")[:-1]):
    try: tomllib.loads(t.decode())
    except Exception as e: print(i, e)
)"});
    // The joined texts go to the script on stdin as raw bytes.
    cmd.input = proc::Input::bytes;
    cmd.input_bytes = input;
    auto out = proc::run(cmd);
    // The script prints an index and error for each text that fails to parse, so an empty stdout
    // means every text parsed.
    ASSERT_TRUE(out && out->ok()) << (out ? out->err : out.error());
    EXPECT_EQ(out->out, "");
}

// Files users have: empty, no final newline, CRLF, comments, multi-line
// arrays and strings holding "[" and "notify" lines, foreign tables, Unicode.
const std::vector<std::string> corpus = {
    "",
    "model = \"o3\"",
    "model = \"o3\"\r\napproval = \"never\"\r\n\r\n[profiles.fast]\r\nmodel = \"mini\"\r\n",
    "# my codex config\nmodel = \"o3\"\n\n# profiles below\n[profiles.a]\nmodel = \"x\"  # inline\n",
    "trust = [\n  [\"a\", \"b\"],\n  \"c\",\n]\n[tools]\nweb = true\n",
    "instructions = \"\"\"\n[not a table]\nnotify = [\"x\"]\n\"\"\"\n[x]\ny = 1\n",
    "[mcp_servers.other]\ncommand = \"node\"\nargs = [\"srv.js\"]\n",
    "name = \"caf\xC3\xA9 \xE2\x98\x95\"\n\n[\"tabl\xC3\xA9\"]\nk = '[v]'\n",
    "[[profiles]]\nname = 'a'\n\n[[profiles]]\nname = 'b'\n",
};

}  // namespace

// The notify line and its comment go after the top-level keys and before the first table header,
// with blank lines around them. Headers inside multi-line arrays and strings are skipped, and CRLF
// files get CRLF. When the file starts with a table there is no leading blank line, but an empty
// file gets one.
TEST(EditToml, NotifyInsertGolden) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", "\n" + c + "\n" + n + "\n"},
        {"model = \"o3\"", "model = \"o3\"\n\n" + c + "\n" + n + "\n"},
        {corpus[2], "model = \"o3\"\r\napproval = \"never\"\r\n\r\n" + c + "\r\n" + n +
                        "\r\n\r\n[profiles.fast]\r\nmodel = \"mini\"\r\n"},
        {corpus[3], "# my codex config\nmodel = \"o3\"\n\n" + c + "\n" + n +
                        "\n\n# profiles below\n[profiles.a]\nmodel = \"x\"  # inline\n"},
        {corpus[4], "trust = [\n  [\"a\", \"b\"],\n  \"c\",\n]\n" + c + "\n" + n + "\n\n[tools]\nweb = true\n"},
        {corpus[5], "instructions = \"\"\"\n[not a table]\nnotify = [\"x\"]\n\"\"\"\n" + c + "\n" + n + "\n\n[x]\ny = 1\n"},
        {"[profiles.a]\nmodel = \"x\"\n", c + "\n" + n + "\n\n[profiles.a]\nmodel = \"x\"\n"},
        // The MCP table's own comment stays with its header.
        {mcp, c + "\n" + n + "\n\n" + mcp},
    };
    std::vector<std::string> outputs;
    for (const auto& k : cases) {
        auto r = codex_toml_insert(k.text, q);
        ASSERT_TRUE(r) << k.text << ": " << r.error();
        ASSERT_EQ(r->kind, NotifyEdit::Kind::Inserted) << k.text;
        EXPECT_EQ(r->text, k.want);
        outputs.push_back(r->text);
    }
    expect_toml(outputs);
}

TEST(EditToml, NotifyAnswersAndRefusals) {
    using K = NotifyEdit::Kind;
    // Already there, or set by the user: nothing to write.
    EXPECT_EQ(codex_toml_insert("a = 1\n" + n + "\n", q)->kind, K::Present);
    // A notify key the user set, under a table, with a tab, or as a string, is reported and left
    // alone.
    for (const char* user : {"notify = [\"say\", \"done\"]\n", "[x]\n  notify=[]\n", "notify\t= \"x\"\n"})
        EXPECT_EQ(codex_toml_insert(user, q)->kind, K::UserSetsNotify) << user;
    // An earlier notify line of ours is replaced in place, its comment kept.
    for (const char* old : {R"(notify = ["bash", "/h/.claude/scripts/qm-codex-notify.sh"])",
                            R"(notify = ["/old/qm", "attention", "hook", "codex-notify"])"}) {
        // Both older forms, once under our comment, are replaced in place by the current line.
        auto r = codex_toml_insert("a = 1\n" + c + "\n" + old + "\n\n[t]\n", q);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->kind, K::Inserted);
        EXPECT_EQ(r->text, "a = 1\n" + c + "\n" + n + "\n\n[t]\n");
    }
    // A home path is written as a TOML string.
    auto odd = codex_toml_insert("", "/h \"x\"\\/qm");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->text, "\n" + c + "\n" + R"(notify = ["/h \"x\"\\/qm", "attention", "hook", "codex-notify"])" + "\n");
    expect_toml({odd->text});
    // Finding Present on the escaped output shows detection compares the escaped form, not the raw
    // path.
    EXPECT_EQ(codex_toml_insert(odd->text, "/h \"x\"\\/qm")->kind, K::Present);

    // The refusals cover input that does not parse and a quoted "notify" key the insert would
    // duplicate. They also cover our comment under [t], where the new line would land inside that
    // table, and a path holding a control byte, which the message shows escaped.
    struct Refusal {
        std::string text, qm, error;
    } refusals[] = {
        {"a = \n", q, "is not valid TOML ("},
        {"\"notify\" = [\"x\"]\n", q, "would not be valid TOML after the edit ("},
        {"[t]\n" + c + "\nnotify = [\"/h/.claude/scripts/qm-codex-notify.sh\"]\n", q,
         "would not hold qm's notify line after the edit"},
        {"", "/h/\x1b[1m/qm", "the path \"/h/\\u{1b}[1m/qm\" holds a control character"},
    };
    for (const auto& r : refusals) {
        auto got = codex_toml_insert(r.text, r.qm);
        ASSERT_FALSE(got) << r.text;
        // Only the prefix is compared, since the rest of the message carries the parser's own
        // text.
        EXPECT_TRUE(got.error().starts_with(r.error)) << got.error();
    }
}

// codex_mcp_insert appends the table after a blank line, in CRLF for CRLF files. It returns
// nullopt when our table for this path is already there. Our table for another path, or with extra
// keys, or cut short after its header, is replaced whole, and the user's later table keeps its
// comment.
TEST(EditToml, McpInsertGolden) {
    const std::string next = "\n# next\n[x]\ny = 1\n";
    struct Case {
        std::string text;
        std::optional<std::string> want;  // none: unchanged
    } cases[] = {
        {"", mcp},
        {"model = \"o3\"", "model = \"o3\"\n\n" + mcp},
        {corpus[2], corpus[2] + "\r\n" + std::string(mcp_comment) +
                        "\r\n[mcp_servers.quiltmark]\r\ncommand = \"/h/.local/bin/qm\"\r\nargs = [\"mcp\"]\r\n"},
        {"a = 1\n\n" + mcp, std::nullopt},
        {"a = 1\n\n" + mcp + next, std::nullopt},
        // Our table for another path, with a key added: the whole table is replaced.
        {std::string(mcp_comment) + "\n[mcp_servers.quiltmark]\ncommand = \"/old/qm\"\nenv = { A = \"1\" }\nargs = [\"mcp\"]\n" + next,
         mcp + next},
        // Cut short after its header.
        {"a = 1\n" + std::string(mcp_comment) + "\n[mcp_servers.quiltmark]\n", "a = 1\n" + mcp},
        // A header inside a multi-line string is not a table.
        {"s = '''\n[mcp_servers.quiltmark]\n'''\n", "s = '''\n[mcp_servers.quiltmark]\n'''\n\n" + mcp},
    };
    std::vector<std::string> outputs;
    for (const auto& k : cases) {
        auto r = codex_mcp_insert(k.text, q);
        ASSERT_TRUE(r) << k.text << ": " << r.error();
        EXPECT_EQ(*r, k.want) << k.text;
        // Only changed texts go to the TOML check; nullopt means the file stays as it is.
        if (*r) outputs.push_back(**r);
    }
    expect_toml(outputs);

    auto odd = codex_mcp_insert("", "/h/\"x\"/qm");
    ASSERT_TRUE(odd && *odd);
    // The command value is written with its quote escaped.
    EXPECT_NE(odd->value().find(R"(command = "/h/\"x\"/qm")"), std::string::npos);
    EXPECT_EQ(codex_mcp_insert(**odd, "/h/\"x\"/qm").value(), std::nullopt);

    // The refusals cover a quiltmark table without our marker comment, which counts as the user's
    // even with another comment. They also cover an inline quiltmark key under [mcp_servers],
    // which the new table would clash with, and input that does not parse.
    struct Refusal {
        std::string text, error;
    } refusals[] = {
        {"[mcp_servers.quiltmark]\ncommand = \"node\"\n", "already has a [mcp_servers.quiltmark] table that is not qm's"},
        {"# mine\n[mcp_servers.quiltmark]\n", "already has a [mcp_servers.quiltmark] table that is not qm's"},
        {"[mcp_servers]\nquiltmark = { command = \"node\" }\n", "would not be valid TOML after the edit ("},
        {"x = [\n", "is not valid TOML ("},
    };
    for (const auto& r : refusals) {
        auto got = codex_mcp_insert(r.text, q);
        ASSERT_FALSE(got) << r.text;
        EXPECT_TRUE(got.error().starts_with(r.error)) << got.error();
    }
}

// codex_toml_strip removes the notify comment and line, with the blank line before them, and our
// MCP table. A marker comment without our line or our header below it is kept, and so is the
// comment of the user's next table.
TEST(EditToml, StripGolden) {
    const std::string next = "\n# next\n[x]\ny = 1\n";
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", ""},
        {"a = 1", "a = 1"},  // nothing of ours: given back as it is
        {c + "\n" + n + "\n\n" + mcp, ""},
        {"a = 1\n" + c + "\n" + n + "\n[t]\n", "a = 1\n[t]\n"},
        {"a = 1\n\n" + c + "\n" + R"(notify = ["bash", "/x/qm-codex-notify.sh"])" + "\n[t]\n", "a = 1\n[t]\n"},
        // Our comment without our line, or our table's comment without the header: left alone.
        {c + "\nnotify = [\"mine\"]\n", c + "\nnotify = [\"mine\"]\n"},
        {std::string(mcp_comment) + "\n[other]\n", std::string(mcp_comment) + "\n[other]\n"},
        // The user's table after ours keeps its comment.
        {"a = 1\n\n" + mcp + next, "a = 1\n" + next},
    };
    for (const auto& k : cases) {
        auto r = codex_toml_strip(k.text);
        ASSERT_TRUE(r) << k.text << ": " << r.error();
        EXPECT_EQ(*r, k.want) << k.text;
    }
    // A strip that would leave a broken file is refused.
    auto broken = codex_mcp_strip("[t]\n" + mcp + "[t]\n");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("would not be valid TOML after the edit (")) << broken.error();
}

TEST(EditToml, CorpusInsertTwiceAndStripBack) {
    std::vector<std::string> outputs;
    for (const auto& input : corpus) {
        SCOPED_TRACE(input);
        // Inserts add a final newline to the user's last line, so stripping gives the input plus
        // "\n" when it lacked one.
        std::string back = input.empty() || input.ends_with('\n') ? input : input + "\n";
        // As the planner runs them: notify, then the MCP table on its result.
        auto notify = codex_toml_insert(input, q);
        ASSERT_TRUE(notify) << notify.error();
        ASSERT_EQ(notify->kind, NotifyEdit::Kind::Inserted);
        auto both = codex_mcp_insert(notify->text, q);
        ASSERT_TRUE(both && *both) << (both ? "unchanged" : both.error());
        outputs.push_back(notify->text);
        outputs.push_back(**both);
        // After both inserts, repeating either one must find nothing to do.
        EXPECT_EQ(codex_toml_insert(**both, q)->kind, NotifyEdit::Kind::Present);
        EXPECT_EQ(codex_mcp_insert(**both, q).value(), std::nullopt);
        EXPECT_EQ(codex_toml_strip(**both).value(), back);
        // Stripping a file that holds only the notify edit must also give back the input.
        EXPECT_EQ(codex_toml_strip(notify->text).value(), back);
        // The MCP table alone, and the notify line added after it.
        auto table = codex_mcp_insert(input, q);
        ASSERT_TRUE(table && *table);
        EXPECT_EQ(codex_mcp_strip(**table).value(), back);
        auto after = codex_toml_insert(**table, q);
        ASSERT_TRUE(after) << after.error();
        outputs.push_back(after->text);
        EXPECT_EQ(codex_mcp_insert(after->text, q).value(), std::nullopt);
        EXPECT_EQ(codex_toml_strip(after->text).value(), back);
    }
    expect_toml(outputs);
}
