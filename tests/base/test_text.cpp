/*
 * Pins the text helpers with tables. Each row feeds one input through a helper and compares the
 * whole output. The input is streamed after each check, so a failing row names itself. The tables
 * cover quoting for debug output, escaping of values shown in messages, lossy UTF-8 repair, the
 * line and field splitters with their empty and trailing edges, trimming with chosen character
 * sets, range-checked integer parsing, flooring a cut to a UTF-8 boundary, octal text, and reading
 * string values out of a property list.
 */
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
    // debug_list quotes each item, joins them with a comma and a space, and wraps the result in
    // brackets; an empty list gives just the brackets.
    EXPECT_EQ(debug_list({"select-window", "-t", "=quiltmark:=x"}), "[\"select-window\", \"-t\", \"=quiltmark:=x\"]");
    EXPECT_EQ(debug_list({}), "[]");
}

// shown escapes control bytes and invalid bytes as debug_quote does. It adds no surrounding quotes
// and leaves quotes and backslashes alone, so only bytes that could break a line or start a
// terminal sequence change.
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

// lossy_utf8 keeps valid text. A truncated sequence becomes one replacement, but an overlong pair
// counts as two bad bytes and gets two. split_lines drops one final newline, keeps inner empty
// lines and strips the \r of a CRLF.
TEST(Text, LossyDecodingAndLines) {
    EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");              // one truncated sequence, one mark
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte replaced
    EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});
    EXPECT_EQ(trim(" \t x y \n"), "x y");
}

// Each row runs one input through all three splitters so their edges line up. For empty input
// raw_lines and words give nothing while split gives one empty piece, and split keeps the empty
// piece after a final separator.
TEST(Text, SplittersAndTheirEdges) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view in;
        V raw, pieces, word;  // raw_lines, split on ',', words
    };
    const Case cases[] = {
        {"", {}, {""}, {}},
        {"a", {"a"}, {"a"}, {"a"}},
        {"a\r\nb\n", {"a\r", "b"}, {"a\r\nb\n"}, {"a\r\nb\n"}},
        {"\n\n", {"", ""}, {"\n\n"}, {"\n\n"}},
        {"a,,b,", {"a,,b,"}, {"a", "", "b", ""}, {"a,,b,"}},
        {" x \t y  ", {" x \t y  "}, {" x \t y  "}, {"x", "y"}},
        {"tail\nno end", {"tail", "no end"}, {"tail\nno end"}, {"tail\nno", "end"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_lines(c.in), c.raw) << c.in;
        EXPECT_EQ(split(c.in, ','), c.pieces) << c.in;
        EXPECT_EQ(words(c.in), c.word) << c.in;
    }
    // At most so many pieces: the last keeps the separators after it.
    struct Most {
        std::string_view in;
        size_t most;
        V pieces;
    };
    const Most capped[] = {
        {"1|no|a|b", 3, {"1", "no", "a|b"}},
        {"1|no", 3, {"1", "no"}},
        {"a||", 2, {"a", "|"}},
        {"a|b", 1, {"a|b"}},
        {"", 3, {""}},
    };
    // With a cap of most, splitting stops after most-1 separators and the last piece keeps the
    // rest; for example "a||" with 2 gives "a" and then "|".
    for (const auto& c : capped) EXPECT_EQ(split(c.in, '|', c.most), c.pieces) << c.in << " " << c.most;
    // split_lines is raw_lines with a line's "\r" taken off (a lone one stays).
    EXPECT_EQ(split_lines("a\r\nb\r\r\n\rc"), (std::vector<std::string>{"a", "b\r", "\rc"}));
    EXPECT_EQ(trim_blank(" \t a\r\n \t"), "a\r\n");
    EXPECT_EQ(trim_blank(" \t "), "");
}

// trim and trim_end take the set of characters to remove, and trim_end leaves the front alone. An
// input made only of those characters trims to empty.
TEST(Text, TrimmersAndWordsTakeTheirCharacters) {
    struct Case {
        std::string_view in, chars, both, end;  // trim, trim_end
    };
    const Case cases[] = {
        {" \t x y \n\v\f\r", white_space, "x y", " \t x y"},
        {" \t a\r\n \t", blank_chars, "a\r\n", " \t a\r\n"},
        {"\"\"tiled,\"x\"\"", "\"", "tiled,\"x", "\"\"tiled,\"x"},
        {"\n\n", "\n", "", ""},
        {"", white_space, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in, c.chars), c.both) << c.in;
        EXPECT_EQ(trim_end(c.in, c.chars), c.end) << c.in;
    }
    using V = std::vector<std::string_view>;
    // On white space, every byte isspace() takes in the C locale parts words.
    EXPECT_EQ(words("%1\vbash\f\r x\n", white_space), (V{"%1", "bash", "x"}));
    // Without a set, words splits only on spaces and tabs, so \v, \f, \r and \n stay inside the
    // words.
    EXPECT_EQ(words("%1\vbash\f\r x\n"), (V{"%1\vbash\f\r", "x\n"}));
}

// parse_int takes decimal digits with at most one leading '+', or a '-' for signed types only. It
// returns nullopt when the value does not fit the target type, such as 256 for uint8_t or
// 4294967296 for uint32_t. Leading zeros are accepted; white space, fractions and hex are not.
TEST(Text, WholeNumbersThatFitTheirType) {
    using std::nullopt;
    struct Case {
        std::string_view in;
        std::optional<int64_t> i64;
        std::optional<uint32_t> u32;
        std::optional<uint8_t> u8;
    };
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"+7", 7, 7, 7},
        {"007", 7, 7, 7},
        {"-1", -1, nullopt, nullopt},  // no sign but '+' for an unsigned type
        {"-0", 0, nullopt, nullopt},
        {"255", 255, 255, 255},
        {"256", 256, 256, nullopt},
        {"4294967296", 4294967296, nullopt, nullopt},
        {"99999999999999999999", nullopt, nullopt, nullopt},
        {"+-1", nullopt, nullopt, nullopt},
        {"++1", nullopt, nullopt, nullopt},
        {"", nullopt, nullopt, nullopt},
        {"+", nullopt, nullopt, nullopt},
        {" 5", nullopt, nullopt, nullopt},  // no white space: callers trim
        {"5\n", nullopt, nullopt, nullopt},
        {"1.5", nullopt, nullopt, nullopt},
        {"0x10", nullopt, nullopt, nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_int<int64_t>(c.in), c.i64) << c.in;
        EXPECT_EQ(parse_int<uint32_t>(c.in), c.u32) << c.in;
        EXPECT_EQ(parse_int<uint8_t>(c.in), c.u8) << c.in;
    }
}

// utf8_floor moves a cut back to the start of the character it falls inside, and clamps a cut past
// the end to the size. Cuts at 4 and 5 sit inside the three-byte character that starts at 3, so
// both give 3; a cut at 99 gives 6.
TEST(Text, Utf8FloorOctalAndPlistStrings) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, é (2 bytes), € (3 bytes)
    struct Cut {
        size_t at, floor;
    };
    for (auto c : {Cut{0, 0}, Cut{1, 1}, Cut{2, 1}, Cut{3, 3}, Cut{4, 3}, Cut{5, 3}, Cut{6, 6}, Cut{99, 6}})
        EXPECT_EQ(utf8_floor(s, c.at), c.floor) << c.at;

    // octal writes the number in base 8 with no leading zero, and zero as "0".
    EXPECT_EQ(octal(0644), "644");
    EXPECT_EQ(octal(04755), "4755");
    EXPECT_EQ(octal(0), "0");

    // plist_string finds the <key> with exactly that name and returns the text of the <string>
    // after it, decoding the XML entities once; "&amp;amp;" therefore gives "&amp;". A value of
    // another type, an unclosed string or a partial key name each give nullopt.
    const std::string plist =
        "<dict>\n  <key>Name</key>\n\t <string>Tom &amp; &lt;Jerry&gt; &quot;&apos;&amp;amp;</string>\n"
        "  <key>Empty</key><string></string>\n  <key>Count</key><integer>1</integer>\n"
        "  <key>Open</key><string>never closed\n</dict>";
    struct Key {
        std::string_view key;
        std::optional<std::string> want;
    };
    const Key keys[] = {
        {"Name", "Tom & <Jerry> \"'&amp;"},
        {"Empty", ""},
        {"Count", std::nullopt},  // not a string
        {"Open", std::nullopt},   // no closing tag
        {"Missing", std::nullopt},
        {"Nam", std::nullopt},    // whole keys only
    };
    for (const auto& k : keys) EXPECT_EQ(plist_string(plist, k.key), k.want) << k.key;
}
