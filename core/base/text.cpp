/*
 * Text helpers built around a strict UTF-8 check: utf8_seq measures one well-formed sequence for
 * is_valid_utf8, decode_utf8 and lossy_utf8, while invalid_len decides how many bad bytes one
 * replacement character covers. The lenient decoding feeds the escaping behind debug_quote, shown
 * and debug_list, and the line walk behind nonblank_lines. Other helpers read the environment,
 * trim and split text, quote shell words, expand a leading tilde, pull a string out of
 * property-list XML and hash bytes. The views these functions return point into the caller's text
 * and are valid only as long as it is.
 */
#include "core/base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace qm {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Unlike env_nonempty, a variable set to the empty text answers an empty string.
std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_seq(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Bytes left from i; every length check uses it, so no read goes past the end.
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    // Lead bytes C0, C1 and F5 and above never start a sequence, which rules out overlong two-byte
    // forms and values past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        // Narrowed second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates
        // and code points above U+10FFFF.
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
        if (c == 0xED && b(i + 1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// How many bytes of an invalid sequence one U+FFFD replaces (the maximal subpart rule).
size_t invalid_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // need is the length the lead byte promises; a byte that cannot start a sequence counts alone.
    // Example: E2 82 41 gives 2, because 41 is no continuation byte, so one U+FFFD replaces E2 82
    // and 41 is kept.
    size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    size_t k = 1;
    // Stops at the end of the text, so a truncated sequence is covered whole by one replacement.
    for (; k < need && i + k < s.size(); ++k) {
        unsigned char d = b(i + k);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            // The ranges match utf8_seq, so ED A0 80 answers 1 at each of its three bytes and
            // becomes three replacement characters.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
    }
    return k;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::optional<char32_t> decode_utf8(std::string_view s, size_t& i) {
    size_t n = utf8_seq(s, i);
    if (!n) {
        ++i;
        return std::nullopt;
    }
    auto b = static_cast<unsigned char>(s[i]);
    // 0x7F >> n leaves the payload bits of the lead byte. Example: E2 82 AC gives 2, then 0x82,
    // then 0x20AC.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

// Chooses the shortest form by range; surrogates and values past U+10FFFF are not checked and are
// encoded as given.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

locale_t utf8_locale() {
    // Built once, on the first call; a static local is initialized only once even across threads,
    // and the locale is never freed. The first name the system accepts wins.
    static locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"})
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
        return static_cast<locale_t>(0);
    }();
    return loc;
}

std::string shell_escape(std::string_view word) {
    if (word.empty()) return {};
    // Unicode letters and digits count as plain; without a UTF-8 locale,
    // quoting is the safe answer.
    auto plain_char = [loc = utf8_locale()](char32_t c) {
        if (c < 0x80)
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                   c == '_' || c == '.' || c == '/';
        // Classifies with the UTF-8 locale, whatever the process locale is.
        return loc && ::iswalnum_l(static_cast<wint_t>(c), loc);
    };
    bool plain = true;
    for (size_t i = 0; i < word.size() && plain;) {
        // Strict decoding: any invalid byte makes the word non-plain, so it gets quoted.
        auto c = decode_utf8(word, i);
        plain = c && plain_char(*c);
    }
    if (plain) return std::string(word);
    // Inside single quotes only a quote is special; each one is written as '\'' (close, escaped
    // quote, reopen), so it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// Only a bare ~ or a ~/ prefix expands; ~user is left as it is. With home /h or /h/, ~/x gives
// /h/x, with no doubled slash.
std::string expand_home(std::string_view path, std::string_view home) {
    if (path == "~") return std::string(home);
    if (!path.starts_with("~/")) return std::string(path);
    std::string out(home);
    if (!out.empty() && out.back() != '/') out += '/';
    out += path.substr(2);
    return out;
}

std::string expand_home(std::string_view path) {
    auto home = env_raw("HOME");
    if (!home || !is_valid_utf8(*home)) return std::string(path);
    return expand_home(path, *home);
}

namespace {
// SipHash state in four words; block absorbs one 64-bit message word with a single round, the 1 in
// SipHash-1-3.
struct Sip {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
             v3 = 0x7465646279746573ULL;
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void block(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};
}  // namespace

uint64_t siphash13(std::string_view bytes) {
    Sip s;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    // Full 8-byte blocks are read little-endian, byte k into bits 8k and up.
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= uint64_t(p[i + k]) << (8 * k);
        s.block(m);
    }
    // The final word holds the 0 to 7 leftover bytes and the low byte of the length in its top
    // byte, so "ab" and "ab\0" hash differently.
    uint64_t last = uint64_t(n & 0xff) << 56;
    for (size_t k = 0; i + k < n; ++k) last |= uint64_t(p[i + k]) << (8 * k);
    s.block(last);
    // Finalization: v2 is XORed with 0xff, then three rounds, the 3 in SipHash-1-3.
    s.v2 ^= 0xff;
    for (int k = 0; k < 3; ++k) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}


// Valid sequences are copied byte for byte; each maximal invalid prefix becomes the three bytes of
// U+FFFD. Example: a E2 82 z gives a, U+FFFD, z.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_len(s, i);
        }
    }
    return out;
}

size_t utf8_floor(std::string_view text, size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::vector<std::string_view> raw_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_line(text, 0, [&](const LineAt& l) {
        out.push_back(l.raw);
        return true;
    });
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_line(text, 0, [&](const LineAt& l) {
        lines.emplace_back(l.text);
        return true;
    });
    return lines;
}

std::vector<std::string_view> split(std::string_view text, char sep, size_t most) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        // Once most minus one pieces are taken, the search stops and the rest becomes the last
        // piece: "a:b:c" with most 2 gives a and b:c. A most of 0 or 1 gives the text whole.
        size_t at = out.size() + 1 >= most ? std::string_view::npos : text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

std::vector<std::string_view> words(std::string_view text, std::string_view seps) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        // Each separator ends a word by itself; a run of separators leaves empty gaps, and those
        // are dropped.
        size_t end = text.find_first_of(seps, i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

std::string octal(uint32_t n) {
    char buf[16];
    // 16 bytes hold the 11 octal digits of any 32-bit value and the terminator.
    std::snprintf(buf, sizeof buf, "%o", n);
    return buf;
}

std::optional<std::string> plist_string(std::string_view plist, std::string_view key) {
    std::string k = "<key>" + std::string(key) + "</key>";
    // Takes the first match of the key element anywhere in the text; only white space may stand
    // between it and <string>.
    size_t at = plist.find(k);
    if (at == std::string_view::npos) return std::nullopt;
    at = plist.find_first_not_of(" \t\n\r\f\v", at + k.size());
    if (at == std::string_view::npos || !plist.substr(at).starts_with("<string>")) return std::nullopt;
    // Skips the 8 bytes of "<string>".
    at += 8;
    size_t end = plist.find("</string>", at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view raw = plist.substr(at, end - at);
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        // Entities are tried in table order at each position; an unknown & sequence, numeric
        // references included, is copied as it is.
        auto e = std::find_if(std::begin(entities), std::end(entities),
                              [&](const auto& en) { return raw.substr(i).starts_with(en.first); });
        if (e != std::end(entities)) {
            out += e->second;
            i += e->first.size();
        } else {
            out += raw[i++];
        }
    }
    return out;
}

std::string_view trim_end(std::string_view t, std::string_view chars) {
    size_t end = t.find_last_not_of(chars);
    // When every character is trimmed, this is the empty view at the start of the text.
    return end == std::string_view::npos ? t.substr(0, 0) : t.substr(0, end + 1);
}

std::string_view trim(std::string_view t, std::string_view chars) {
    size_t start = t.find_first_not_of(chars);
    return trim_end(start == std::string_view::npos ? t.substr(t.size()) : t.substr(start), chars);
}

std::string_view trim_blank(std::string_view t) { return trim(t, blank_chars); }

std::vector<std::string> nonblank_lines(std::string_view text) {
    std::vector<std::string> v;
    // Decoding first keeps invalid bytes from reaching the trimmed output.
    for (const auto& l : split_lines(lossy_utf8(text))) {
        auto t = trim(l);
        if (!t.empty()) v.emplace_back(t);
    }
    return v;
}

std::string text_of_lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

std::string os_error(int err) {
    char buf[256];
    // This is the GNU form of strerror_r, which returns a message pointer that may not point into
    // buf, so msg is used rather than buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

namespace {
// Code points the debug form writes as \u{..} rather than as themselves:
// controls, private-use characters, separators and byte-order marks that
// would be invisible or misleading in an error text.
bool escaped_in_debug(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
           cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
}
}  // namespace

namespace {
std::string escaped(std::string_view text, bool quoted) {
    // After lossy_utf8 every sequence is complete and valid, so the lead byte alone gives its
    // length.
    std::string s = lossy_utf8(text);
    std::string out = quoted ? "\"" : "";
    for (size_t i = 0; i < s.size();) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = b(i);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
        switch (cp) {
            case '"': out += quoted ? "\\\"" : "\""; break;
            case '\\': out += quoted ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (escaped_in_debug(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                    out += buf;
                } else {
                    out.append(s, i, n);
                }
        }
        i += n;
    }
    if (quoted) out += '"';
    return out;
}
}  // namespace

std::string debug_quote(std::string_view text) { return escaped(text, true); }
std::string shown(std::string_view text) { return escaped(text, false); }

// Example: a and b"c give ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += "]";
    return out;
}

std::string hex_lower(std::string_view bytes) {
    // Each byte gives two digits, high nibble first: 0x0A reads "0a".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace qm
