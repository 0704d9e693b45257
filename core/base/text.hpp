#pragma once
// Small text and environment helpers shared by every module.
#include <charconv>
#include <cstdint>
#include <locale.h>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The variable's value when it is set and not empty; most settings count only then.
std::optional<std::string> env_nonempty(const char* name);
// The variable's value whenever it is set, even when empty.
std::optional<std::string> env_raw(const char* name);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// One UTF-8 sequence decoded at `i`, strictly (no overlong forms, surrogates
// or values past U+10FFFF): its code point, with `i` moved past it; none for
// an invalid sequence, with `i` moved one byte on.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);
// A UTF-8 character-class locale object, whatever the process locale is;
// null where none is installed.
locale_t utf8_locale();

// The nearest character boundary at or before byte `at` of UTF-8 text, so
// a cut there never splits a character (`at` itself past the end).
size_t utf8_floor(std::string_view text, size_t at);

// One line of a text, seen in place.
struct LineAt {
    std::string_view raw;   // without its "\n"
    std::string_view text;  // and without one "\r" before it
    size_t begin = 0;       // where it starts in the text
    size_t next = 0;        // where the line after it starts
};
// Calls `f` with each line from offset `from` on, while it answers true: the
// lines raw_lines gives, walked without copying them, so a large text costs
// one pass and no allocation.
template <class F>
void for_each_line(std::string_view text, size_t from, F&& f) {
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        LineAt l{text.substr(from, end - from), {}, from, nl == std::string_view::npos ? text.size() : nl + 1};
        l.text = l.raw.ends_with('\r') ? l.raw.substr(0, l.raw.size() - 1) : l.raw;
        if (!f(l)) return;
        from = l.next;
    }
}
// Lines as they stand between line feeds, a "\r" kept in its line; the empty
// piece after a final line feed (or of the empty text) is not a line.
std::vector<std::string_view> raw_lines(std::string_view text);
// Lines without their terminators ("\n" or "\r\n"); a final empty line is not kept.
std::vector<std::string> split_lines(std::string_view text);
// Every piece between separators, empty ones included: "a,,b" is a, "", b,
// and the empty text is one empty piece. With `most`, at most that many
// pieces, the last one the rest of the text whole, separators and all: for
// formats whose last field may hold the separator.
std::vector<std::string_view> split(std::string_view text, char sep, size_t most = SIZE_MAX);
// The characters the splitters and trimmers below take by default: white
// space is what isspace() answers in the C locale (a line break, "\r", a
// form feed and a vertical tab too); blanks are spaces and tabs only.
inline constexpr std::string_view white_space = " \t\n\r\f\v";
inline constexpr std::string_view blank_chars = " \t";
// The words between runs of `seps` (blanks unless given); none is empty.
std::vector<std::string_view> words(std::string_view text, std::string_view seps = blank_chars);
// The characters of `chars` (white space unless given) off both ends.
std::string_view trim(std::string_view text, std::string_view chars = white_space);
// The same off the end only: what a line starts with stays.
std::string_view trim_end(std::string_view text, std::string_view chars = white_space);
// Only blanks off both ends: a line break or "\r" stays, for formats where
// it means something.
std::string_view trim_blank(std::string_view text);
// Lines decoded leniently, trimmed, blank ones dropped.
std::vector<std::string> nonblank_lines(std::string_view text);
// The lines, each ended by a line feed: the text of a file written line by line.
std::string text_of_lines(std::initializer_list<std::string> lines);

// A whole decimal number that fits T: an optional leading '+' (or, for a
// signed T, '-') and digits, nothing else: no white space, no second sign,
// and a value past T's range (a negative one for an unsigned T) is none.
template <class T>
std::optional<T> parse_int(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The operating system's description of an error number ("No such file or directory (os error 2)").
std::string os_error(int err);

// An argument list as error texts print it: ["a", "b \"c\""].
std::string debug_list(const std::vector<std::string>& items);
// One text in the same debug form: quoted, with \" \\ \n \t \r and \u{..} escapes.
std::string debug_quote(std::string_view text);
// A user's value as an error text shows it: unquoted, but with NUL, line
// breaks and other control or invisible characters escaped as the debug form
// writes them, so nothing in it can reshape the message.
std::string shown(std::string_view text);
// Whether the text holds a NUL byte: the C interfaces would cut it there.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A number in octal digits, without a prefix: a mode 0644 reads "644".
std::string octal(uint32_t n);

// The <string> value following <key>`key`</key> in a property list's XML
// (white space between them allowed), its five entities decoded; none when
// the key is missing or its value is not a string.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

// One word a POSIX shell reads back as itself: as it is when plain (letters,
// digits, '-', '_', '.', '/'), else single-quoted.
std::string shell_escape(std::string_view word);

// "~" and "~/..." with `home` in place of the tilde; any other text as it is.
std::string expand_home(std::string_view path, std::string_view home);
// The same with $HOME, when it is set and valid UTF-8; else the text as it is.
std::string expand_home(std::string_view path);

// SipHash-1-3 with both keys zero (the window content hash).
uint64_t siphash13(std::string_view bytes);

}  // namespace qm
