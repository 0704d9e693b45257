/*
 * Tests the installer's text-editing helpers. They shorten paths to a tilde form, drop comment
 * lines, read a skill file's description and read source files through an injected reader. Others
 * vet paths for control characters, apply and strip the Ghostty marker block, and apply and strip
 * the login rc PATH and fpath lines. Most tests check table cases against exact expected text.
 * Apply helpers are also checked to leave their own output unchanged on a second run, and strip
 * helpers to give the input back. The last test joins the generated rc text and has bash parse it
 * with -n, so the inserted lines must be valid shell.
 */
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/install/edit_text.hpp"

using namespace qm;
using namespace qm::install;
using install::io::Entry;

namespace {

// The marker constants are copied to std::string so the tables below can build texts with
// operator+.
const std::string begin_line = std::string(ghostty_begin);
const std::string end_line = std::string(ghostty_end);
// The whole managed block, ending in a newline. The "\\x02" is a literal backslash followed by
// three characters, so the keybind line holds only printable text.
const std::string block = begin_line + "\nkeybind = cmd+k=text:\\x02k\n" + end_line + "\n";
// The expected rc addition starts with "\n". After a text with no final newline it only ends that
// line, while after "a\n" it leaves a blank line before the comment.
const std::string path_block = "\n" + std::string(rc_path_comment) + "\n" + std::string(rc_path_line) + "\n";
const std::string fpath_block = "\n" + std::string(rc_fpath_comment) + "\n" + std::string(rc_fpath_line) + "\n";

// Files users have: empty, no final newline, CRLF, comments, Unicode.
const std::vector<std::string> corpus = {
    "",
    "font-size = 14",
    "font-size = 14\r\ntheme = dark\r\n",
    "# my settings\n\nfont-family = \"Caf\xC3\xA9 \xE2\x98\x95\"\n",
    "\n\n",
};

}  // namespace

// tilde(path, home) swaps home for "~" only on a whole-component match, so "/Users/ab/x" is
// unchanged under home "/Users/a". It collapses "//" and "." segments, and turns home itself, with
// or without a trailing slash, into "~/". Relative paths, and any path when home is empty, come
// back as given.
TEST(EditText, Tilde) {
    struct Case {
        const char* path;
        const char* home;
        const char* want;
    } cases[] = {
        {"/Users/a/.zprofile", "/Users/a", "~/.zprofile"},
        {"/Users/a", "/Users/a", "~/"},
        {"/Users/a/", "/Users/a", "~/"},
        {"/Users/a//x/./y", "/Users/a", "~/x/y"},
        {"/Users/ab/x", "/Users/a", "/Users/ab/x"},
        {"/etc/x", "/Users/a", "/etc/x"},
        {"rel/x", "/Users/a", "rel/x"},
        {"/x", "", "/x"},
    };
    // Streaming the path into the failure message tells which table row failed.
    for (const auto& c : cases) EXPECT_EQ(tilde(c.path, c.home), c.want) << c.path;
}

TEST(EditText, UncommentedAndSkillDescription) {
    // Only lines starting, after blanks, with "#" or "//" are dropped. A lone "/" line, a trailing
    // " #c" and blank lines stay, and the result gets a final newline unless it is empty.
    EXPECT_EQ(uncommented("a\n  # x\n\n\t// y\n/z\nb #c"), "a\n\n/z\nb #c\n");
    EXPECT_EQ(uncommented(""), "");
    // A line is told by its beginning, whatever text follows it.
    EXPECT_TRUE(is_comment_line("\t// y\nb"));
    EXPECT_FALSE(is_comment_line("b #c\n# d"));
    // skill_description reads only from a front-matter fence: a first line of "---", even padded
    // or ending in CR. A column-0 "description:" key counts only before the closing fence, and its
    // value is trimmed. An invalid byte becomes the UTF-8 replacement character, and anything else
    // gives nullopt.
    struct Case {
        const char* bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"---\nname: q\ndescription:  Tells agents things \n---\n", "Tells agents things"},
        {" --- \r\ndescription: crlf\r\n", "crlf"},
        {"---\nname: q\n---\ndescription: after\n", std::nullopt},
        {"---\n  description: indented\n", std::nullopt},
        {"# title\ndescription: x\n", std::nullopt},
        {"---\ndescription: bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(skill_description(c.bytes), c.want) << c.bytes;
}

// source_file joins the root and relative path with one slash, even when the root already ends in
// one. It returns the file's bytes, and a directory is reported as missing just like an absent
// path.
TEST(EditText, SourceFile) {
    std::vector<std::string> asked;
    // The fake reader records every path asked, so the test can check the exact joined path the
    // helper built.
    auto read = [&](const std::string& p) {
        asked.push_back(p);
        if (p.ends_with("a.json")) return Entry::file("bytes", 0644);
        if (p.ends_with("dir")) return Entry::dir();
        return Entry::missing();
    };
    EXPECT_EQ(source_file("/src", read, "dotfiles/a.json").value(), "bytes");
    EXPECT_EQ(asked.back(), "/src/dotfiles/a.json");
    EXPECT_EQ(source_file("/src/", read, "dotfiles/b.json").error(), "source file missing: /src/dotfiles/b.json");
    EXPECT_EQ(source_file("/src", read, "dir").error(), "source file missing: /src/dir");
}

TEST(EditText, PathText) {
    // Non-ASCII letters and quotes pass; only control characters such as newline, tab, CR and DEL
    // are refused.
    EXPECT_TRUE(check_path_text("/Users/J\xC3\xB6rg \"x\"/.local/bin/qm"));
    for (const char* bad : {"/a\nb", "/a\tb", "/a\x7f", "/a\rb"})
        EXPECT_TRUE(check_path_text(bad).error().ends_with("holds a control character; it cannot be written into a configuration file"));
}

// ghostty_apply takes the file text, nullopt when there is none. A missing or empty file becomes
// the block alone. Otherwise the text gets a final newline if needed, then a blank line, then the
// block, written in CRLF when the file uses CRLF. An existing marked block is replaced where it
// stands.
TEST(EditText, GhosttyApplyGolden) {
    struct Case {
        std::optional<std::string> text;
        std::string block, want;
    } cases[] = {
        {std::nullopt, block, block},
        {"", block, block},
        {"font-size = 14", block, "font-size = 14\n" + block},
        {"font-size = 14\n", block, "font-size = 14\n\n" + block},
        {"a\r\nb\r\n", block, "a\r\nb\r\n\r\n" + begin_line + "\r\nkeybind = cmd+k=text:\\x02k\r\n" + end_line + "\r\n"},
        // The block in place of an earlier one, the user's lines around it kept.
        {"a\n" + begin_line + "\nold\nolder\n" + end_line + "\nb\n", block, "a\n" + block + "b\n"},
        {"a\n" + begin_line + "\nold\n" + end_line + "\nb", block, "a\n" + block + "b\n"},
        // Markers in a file turned to CRLF are still found; the block already there is left as it is.
        {"a\r\n" + begin_line + "\r\nkeybind = cmd+k=text:\\x02k\r\n" + end_line + "\r\n", block,
         "a\r\n" + begin_line + "\r\nkeybind = cmd+k=text:\\x02k\r\n" + end_line + "\r\n"},
        // The same block, but the file does not end its last line: every line rejoined with "\n".
        {"a\n" + block.substr(0, block.size() - 1), block, "a\n" + block},
        // A block without a final newline still gives a text that a second apply keeps.
        {"x\n", begin_line + "\n" + end_line, "x\n\n" + begin_line + "\n" + end_line + "\n"},
    };
    for (const auto& c : cases) {
        auto r = ghostty_apply(c.text, c.block);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.want) << c.text.value_or("(none)");
        // Every result must be a fixed point, so running the installer twice never changes the
        // file again.
        EXPECT_EQ(ghostty_apply(*r, c.block).value(), *r);
    }
    // A begin marker with no end marker is an error rather than a guess at where the block stops.
    auto broken = ghostty_apply("a\n" + begin_line + "\nb\n", block);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "quiltmark-managed block has a begin marker and no end marker; fix it by hand");
}

TEST(EditText, GhosttyStrip) {
    // An end marker before a begin marker does not form a block, so the text is returned
    // untouched.
    EXPECT_EQ(ghostty_strip("a\n" + end_line + "\n" + begin_line + "\nb\n"), "a\n" + end_line + "\n" + begin_line + "\nb\n");
    EXPECT_EQ(ghostty_strip("a"), "a");
    EXPECT_EQ(ghostty_strip("a\n" + block + "b\n"), "a\nb\n");
    // The empty line before the block goes with it, a CRLF one too; the last line gets its end.
    EXPECT_EQ(ghostty_strip("a\r\n\r\n" + begin_line + "\r\nx\r\n" + end_line + "\r\nb"), "a\r\nb\n");
    // The blank line that apply puts before the block is removed with it, leaving an empty text
    // here.
    EXPECT_EQ(ghostty_strip("\n" + block), "");
    for (const auto& input : corpus) {
        // Apply adds a final newline to the user's last line, so the round trip gives the input
        // plus "\n" when it lacked one.
        std::string back = input.empty() || input.ends_with('\n') ? input : input + "\n";
        EXPECT_EQ(ghostty_strip(ghostty_apply(input, block).value()), back) << input;
    }
}

// In this table nullopt means nothing to write. That holds when a line pairs "export", whitespace
// and "PATH" with ".local/bin" anywhere on it, even in a comment. A bare PATH= assignment, or
// "exportPATH", still gets the block appended.
TEST(EditText, LoginRcApply) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, path_block},
        {"", path_block},
        {"export EDITOR=vi", "export EDITOR=vi" + path_block},
        {"export EDITOR=vi\n", "export EDITOR=vi\n" + path_block},
        {"# export PATH=\"$HOME/.local/bin:$PATH\"\n", std::nullopt},
        {"x=1; export\tPATH=$PATH:~/.local/bin\r\n", std::nullopt},
        {"export PATH=/usr/bin # .local/bin later\n", std::nullopt},
        {"exportPATH=.local/bin\nexport PATH=/usr/bin\n", "exportPATH=.local/bin\nexport PATH=/usr/bin\n" + path_block},
        {"PATH=$HOME/.local/bin:$PATH\n", "PATH=$HOME/.local/bin:$PATH\n" + path_block},
    };
    for (const auto& c : cases) EXPECT_EQ(login_rc_apply(c.text), c.want) << c.text.value_or("(none)");
    EXPECT_EQ(login_rc_fpath_apply("a\n"), "a\n" + fpath_block);
    // The fpath line already present, even with blanks around it, means nothing to write.
    EXPECT_EQ(login_rc_fpath_apply("  " + std::string(rc_fpath_line) + "  \n"), std::nullopt);
}

// login_rc_strip removes each marker comment, with the line after it and the blank line before it.
// It matches the comment when it ends in CRLF too, and drops a comment left on its own.
TEST(EditText, LoginRcStrip) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"a\n" + path_block + fpath_block, "a\n"},
        // Lines the user added after the block are not joined to the line before it.
        {"a" + path_block + "b\n", "a\nb\n"},
        {"a\n" + path_block + "b\n", "a\nb\n"},
        // Moved by the user: the marked lines go, the user's own identical line stays.
        {std::string(rc_path_line) + "\nx\n" + std::string(rc_path_comment) + "\r\n" + std::string(rc_path_line) + "\nz",
         std::string(rc_path_line) + "\nx\nz"},
        {std::string(rc_fpath_comment) + "\nmine\n", "mine\n"},
        {"nothing here", "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(login_rc_strip(c.text), c.want) << c.text;
}

// Unlike the Ghostty strip, these strips give back the exact input, with no newline added. Running
// apply again on its own output must report nothing to write.
TEST(EditText, LoginRcCorpusApplyTwiceStripBackAndParses) {
    std::string script;
    for (const auto& input : corpus) {
        auto once = login_rc_apply(input);
        ASSERT_TRUE(once) << input;
        EXPECT_EQ(login_rc_apply(*once), std::nullopt);
        auto both = login_rc_fpath_apply(*once);
        ASSERT_TRUE(both);
        EXPECT_EQ(login_rc_fpath_apply(*both), std::nullopt);
        EXPECT_EQ(login_rc_strip(*both), input);
        EXPECT_EQ(login_rc_strip(*once), input);
        // Only inputs without a carriage return go into the script, since bash reads a CR as part
        // of a word.
        if (input.find('\r') == std::string::npos) script += *both;
    }
    // The lines read as shell.
    auto out = proc::run(proc::cmd("bash", {"-n", "-c", script}));
    ASSERT_TRUE(out);
    // A syntax error shows as a failed exit, with bash's output attached.
    EXPECT_TRUE(out->ok()) << out->out << out->err;
}
