#include <gtest/gtest.h>

#include "core/base/text.hpp"

using namespace qm;

TEST(Text, DebugFormOfArgumentLists) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"caf\xC3\xA9 \xE2\x97\x86", "\"caf\xC3\xA9 \xE2\x97\x86\""},      // printable non-ASCII stays as it is
        {"\xEE\x82\xB2 \xEF\xBB\xBF", "\"\\u{e0b2} \\u{feff}\""},          // private use and BOM are escaped
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    EXPECT_EQ(debug_list({"select-window", "-t", "=quiltmark:=x"}), "[\"select-window\", \"-t\", \"=quiltmark:=x\"]");
    EXPECT_EQ(debug_list({}), "[]");
}

TEST(Text, ShownValuesEscapeWhatCouldReshapeAMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \"q\" a\\b café", "plain \"q\" a\\b café"},
        {std::string("a\0b", 3), "a\\0b"},
        {"line\nnext\r\t", "line\\nnext\\r\\t"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shown(in), out) << in;
}

TEST(Text, LossyDecodingAndLines) {
    EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");              // one truncated sequence, one mark
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte replaced
    EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});
    EXPECT_EQ(trim(" \t x y \n"), "x y");
}
