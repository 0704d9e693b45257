/*
 * Checks the small text and file helpers that the tmux layer uses to build shell commands, tmux
 * targets and options. Each test feeds literal inputs and compares exact outputs, often from a
 * table of cases that prints the failing input. Tests that read HOME or QUILTMARK_LAZY_PANES set
 * those variables through test::ScopedEnv before calling the function under test.
 */
#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

// A word made only of letters (Unicode ones included), digits and characters such as / - . _
// passes through unchanged. Anything else wraps the whole word in single quotes, and each embedded
// ' becomes '\'' (close, escaped quote, reopen), so "it's" gives 'it'\''s'. The empty input stays
// empty rather than becoming ''.
TEST(ShellEscape, QuotesOnlyWhatTheShellWouldRead) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"/tmp/x-1.y_z", "/tmp/x-1.y_z"},
        {"--dangerously-skip-permissions", "--dangerously-skip-permissions"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},          // a Unicode letter is plain
        {"\xd9\xa3", "\xd9\xa3"},                // ARABIC-INDIC DIGIT THREE
        {"a$b", "'a$b'"},
        {"~/x", "'~/x'"},
        {"a\xe2\x80\x83" "b", "'a\xe2\x80\x83" "b'"},  // EM SPACE is not a letter
        {"\xff", "'\xff'"},                       // invalid UTF-8 is quoted
        {"''", "''\\'''\\'''"},
    };
    // Streaming c.in names the failing case in the assertion message.
    for (const auto& c : cases) EXPECT_EQ(shell_escape(c.in), c.out) << c.in;
}

// pane_cmd escapes the program and each argument, then joins them with single spaces. An empty
// argument adds an empty word, which leaves the trailing space in the second case. With no
// arguments, only the program remains.
TEST(ShellEscape, PaneCommandJoinsEscapedWords) {
    EXPECT_EQ(tmux::pane_cmd("claude", {"--dangerously-skip-permissions"}), "claude --dangerously-skip-permissions");
    EXPECT_EQ(tmux::pane_cmd("/opt/my tools/x", {"it's", ""}), "'/opt/my tools/x' 'it'\\''s' ");
    EXPECT_EQ(tmux::pane_cmd("zsh", {}), "zsh");
}

// Only a leading "~" that stands alone or is followed by '/' is replaced. The "~user" form and
// tildes later in a path stay as they are, and with HOME unset the input comes back unchanged.
TEST(ExpandHome, TildeForms) {
    test::ScopedEnv env;
    env.set("HOME", "/Users/u");
    EXPECT_EQ(expand_home("~"), "/Users/u");
    EXPECT_EQ(expand_home("~/src"), "/Users/u/src");
    EXPECT_EQ(expand_home("~src"), "~src");
    EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
    env.unset("HOME");
    EXPECT_EQ(expand_home("~/src"), "~/src");
    EXPECT_EQ(expand_home("~"), "~");
}

// Surrounding whitespace is trimmed and trailing ; ' " characters are stripped, then "~" is
// expanded. Leading quotes are kept, so "'/a/b'" keeps its first quote. An input with nothing left
// after cleaning gives nullopt instead of an empty path.
TEST(SanitizeCwd, TrimsTrailingJunkAndExpands) {
    test::ScopedEnv env;
    env.set("HOME", "/h");
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  /a/b  ", "/a/b"},
        {"/a/b\";' ;", "/a/b"},
        {"'/a/b'", "'/a/b"},  // only the end is cleaned
        {"~/p;", "/h/p"},
        {"  ;'\" ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tmux::sanitize_cwd(c.in), c.out) << c.in;
}

// The value is trimmed, then only "1", "on", "yes" and "true" turn the switch on. The match is
// case-sensitive, so "TRUE" is off; unset, empty, "0" and "y" are also off.
TEST(LazyPanes, SwitchValues) {
    test::ScopedEnv env;
    struct Case {
        std::optional<std::string> v;
        bool on;
    } cases[] = {{std::nullopt, false}, {"1", true},  {" on ", true}, {"yes", true}, {"true", true},
                 {"TRUE", false},       {"0", false}, {"", false},    {"y", false}};
    for (const auto& c : cases) {
        // Each case sets or removes the variable itself, so no case reads the value left by the
        // one before.
        if (c.v) env.set("QUILTMARK_LAZY_PANES", *c.v);
        else env.unset("QUILTMARK_LAZY_PANES");
        EXPECT_EQ(tmux::lazy_panes_enabled(), c.on) << c.v.value_or("<unset>");
    }
}

// The modes give an exec bit to owner only (0700), group only (0610), others only (0601) and
// nobody (0644), so any one of the three bits counts. The directory has exec bits but is not a
// regular file and is refused, and a missing path is refused too.
TEST(IsExecutable, RegularFilesWithAnExecBit) {
    test::TempDir d;
    test::write_file(d / "x", "#!/bin/sh\n", 0700);
    test::write_file(d / "g", "", 0610);
    test::write_file(d / "o", "", 0601);
    test::write_file(d / "n", "", 0644);
    // The symlink to "x" checks that a link is judged by its target.
    ASSERT_EQ(::symlink((d / "x").c_str(), (d / "lx").c_str()), 0);
    EXPECT_TRUE(files::is_executable(d / "x"));
    EXPECT_TRUE(files::is_executable(d / "g"));
    EXPECT_TRUE(files::is_executable(d / "o"));
    EXPECT_TRUE(files::is_executable(d / "lx"));
    EXPECT_FALSE(files::is_executable(d / "n"));
    EXPECT_FALSE(files::is_executable(d.path()));
    EXPECT_FALSE(files::is_executable(d / "missing"));
}

// Fields are split on '|': "1" in the first field gives true. The second field counts only for
// "on" or "1", so "ON" and " yes" are off. The rest of the line, further '|' included, is the
// window name.
TEST(ReapLine, Parsing) {
    using C = tmux::ReapCandidate;
    EXPECT_EQ(tmux::parse_reap_line("0|on|web|api"), (C{"web|api", false, true}));
    // The idle window is never a reap candidate.
    EXPECT_EQ(tmux::parse_reap_line("1||__idle__"), std::nullopt);
    EXPECT_EQ(tmux::parse_reap_line("0|ON|x"), (C{"x", false, false}));
    EXPECT_EQ(tmux::parse_reap_line("1|1|__scratch__"), (C{"__scratch__", true, true}));
    EXPECT_EQ(tmux::parse_reap_line("1| yes|w"), (C{"w", true, false}));
    // Fewer than three fields, or an empty name, yields no candidate.
    EXPECT_EQ(tmux::parse_reap_line("1|yes"), std::nullopt);
    EXPECT_EQ(tmux::parse_reap_line("1|yes|"), std::nullopt);
}

TEST(SipHash13, KnownValuesWithZeroKeys) {
    // Reference values from an independent SipHash-1-3 implementation.
    EXPECT_EQ(siphash13("abc"), 13851880170939887858ULL);
    // The explicit lengths keep the embedded NUL bytes, which the C-string constructor would cut
    // off. The input is 3 + 8 + 5 = 16 bytes, exactly two 8-byte words.
    std::string fed = std::string("%1\xff", 3) + std::string("\x05\0\0\0\0\0\0\0", 8) + "hello";
    EXPECT_EQ(siphash13(fed), 5738584228552233150ULL);
    std::string seq;
    // Bytes 0 to 39 make 40 bytes, five whole 8-byte words with an empty tail, unlike the 3-byte
    // "abc", which fills no word.
    for (int i = 0; i < 40; ++i) seq += static_cast<char>(i);
    EXPECT_EQ(siphash13(seq), 10789553897545236998ULL);
}

TEST(EscapeFormat, DoublesHashes) {
    // Each '#' is doubled so tmux shows "#(rm)" and "#{x}" literally instead of running a command
    // or expanding a format.
    EXPECT_EQ(tmux::escape_format("a#(rm)#{x}"), "a##(rm)##{x}");
    EXPECT_EQ(tmux::escape_format(""), "");
}
