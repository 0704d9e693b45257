/*
 * Edits codex's TOML configuration as a list of lines instead of through a TOML writer. Doc splits
 * the text and uses statement_starts to mark which lines begin a statement, so a line inside a
 * multi-line string or a continued array is never taken for a header, a notify key or a marker
 * comment. The insert functions find or rewrite the installer's own lines, which carry
 * notify_comment or mcp_comment, and refuse where the user's own notify key or
 * mcp_servers.quiltmark table is in the way. Every result is joined with the first line's ending
 * and parsed again with toml++, and read_back also checks that the expected value is there.
 * codex_toml_strip runs codex_mcp_strip first, then removes the notify pair from that output.
 */
#include "core/install/edit_toml.hpp"

#include <array>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/base/text.hpp"
#include "core/install/edit_text.hpp"

namespace qm::install {

namespace {

// The part of the notify array after qm's path: codex_notify_value builds the value from it, and
// our_notify takes any line ending in it as the installer's, whatever path comes before.
constexpr std::string_view notify_tail = R"(, "attention", "hook", "codex-notify"])";
constexpr std::string_view args_line = R"(args = ["mcp"])";

// A TOML basic string.
std::string toml_string(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Which lines begin a statement: not inside a multi-line string, nor inside an
// array or inline table that goes on over several lines. Only those can be a
// table header or a key of ours; a "[" at the start of an array's continuation
// line is not a table.
std::vector<bool> statement_starts(const std::vector<Line>& lines) {
    // mode carries an open multi-line string from one line to the next, and depth counts the [ and
    // { still open, so both persist across lines.
    enum class Mode { Normal, MultiBasic, MultiLiteral } mode = Mode::Normal;
    int depth = 0;
    std::vector<bool> starts;
    starts.reserve(lines.size());
    for (const auto& line : lines) {
        // A line's flag is the state at its start, before its own characters are scanned. For a =
        // [ then "x", then ], only the first line is a start; the closing ] brings depth back to 0
        // for the line after it.
        bool start = mode == Mode::Normal && depth == 0;
        starts.push_back(start);
        std::string_view s = line.text;
        if (start && trim(s).starts_with('[')) continue;  // a table header opens nothing
        size_t i = 0;
        while (i < s.size()) {
            if (mode == Mode::MultiBasic) {
                // An escape skips the backslash and the character after it, so an escaped quote
                // cannot become part of a closing triple.
                if (s[i] == '\\') {
                    i += 2;
                } else if (s.substr(i, 3) == R"(""")") {
                    i += 3;
                    while (i < s.size() && s[i] == '"') ++i;
                    mode = Mode::Normal;
                } else {
                    ++i;
                }
                continue;
            }
            if (mode == Mode::MultiLiteral) {
                if (s.substr(i, 3) == "'''") {
                    i += 3;
                    while (i < s.size() && s[i] == '\'') ++i;
                    mode = Mode::Normal;
                } else {
                    ++i;
                }
                continue;
            }
            char c = s[i];
            // A # inside a string never reaches this point, because strings are skipped whole
            // below, so this # starts a comment and ends the scan.
            if (c == '#') break;
            if (c == '"') {
                if (s.substr(i, 3) == R"(""")") {
                    mode = Mode::MultiBasic;
                    i += 3;
                    continue;
                }
                // A one-line basic string is skipped to its closing quote, stepping over each
                // escaped character; an unclosed one runs to the end of the line.
                for (++i; i < s.size() && s[i] != '"'; ++i)
                    if (s[i] == '\\') ++i;
                ++i;
                continue;
            }
            if (c == '\'') {
                if (s.substr(i, 3) == "'''") {
                    mode = Mode::MultiLiteral;
                    i += 3;
                    continue;
                }
                // A literal string has no escapes, so the next apostrophe ends it; with no
                // apostrophe left, the rest of the line is taken.
                i = s.find('\'', i + 1);
                i = i == std::string_view::npos ? s.size() : i + 1;
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            else if ((c == ']' || c == '}') && depth > 0) --depth;
            ++i;
        }
    }
    return starts;
}

struct Doc {
    std::vector<Line> lines;
    std::vector<bool> starts;
    explicit Doc(std::string_view text) : lines(split_text_lines(text)), starts(statement_starts(lines)) {}
    bool header(size_t i) const { return starts[i] && trim(lines[i].text).starts_with('['); }
    bool comment(size_t i) const { return starts[i] && trim(lines[i].text).starts_with('#'); }
    bool blank(size_t i) const { return trim(lines[i].text).empty(); }
    // The end of the table whose header is at h: the next header or the end
    // of the file, less the blank and comment lines just above it (they go
    // with what follows).
    size_t table_end(size_t h) const {
        size_t j = h + 1;
        while (j < lines.size() && !header(j)) ++j;
        while (j > h + 1 && (blank(j - 1) || comment(j - 1))) --j;
        return j;
    }
    std::vector<Line> make(std::initializer_list<std::string_view> texts) const {
        std::vector<Line> out;
        for (auto t : texts) out.push_back({std::string(t), uses_crlf(lines)});
        return out;
    }
};

// A notify line the installer wrote, now or in an earlier version.
bool our_notify(std::string_view line) {
    // The test is on the untrimmed line, so an indented notify line is never taken as the
    // installer's.
    return line.starts_with("notify = [") &&
           (line.find("qm-codex-notify.sh") != std::string_view::npos || line.ends_with(notify_tail));
}

bool sets_notify(std::string_view line) {
    auto t = trim(line);
    // Matches any assignment to notify, however it is spaced, such as notify=[...]. It does not
    // match a key like notify_x, whose text after the six letters does not start with =.
    if (!t.starts_with("notify")) return false;
    t.remove_prefix(6);
    return trim(t).starts_with('=');
}

Result<toml::table> parse_toml(std::string_view text) {
    try {
        // toml::parse throws on bad input; the exception becomes a failure that gives its
        // description, line and column.
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) +
                    ", column " + std::to_string(e.source().begin.column));
    }
}

bool is_string_array(const toml::node_view<const toml::node>& node, std::initializer_list<std::string_view> want) {
    const toml::array* arr = node.as_array();
    // True only for an array of exactly the wanted length whose every element is a string equal to
    // the wanted one at the same index. A missing node has no array, so it gives false.
    if (!arr || arr->size() != want.size()) return false;
    size_t i = 0;
    for (auto w : want) {
        auto v = (*arr)[i++].value<std::string_view>();
        if (!v || *v != w) return false;
    }
    return true;
}

// Reads an edit back: the input must have been TOML, the output must be TOML
// and pass `holds`.
template <class Check>
Status read_back(std::string_view before, std::string_view after, Check holds, std::string_view what) {
    if (auto in = parse_toml(before); !in) return in.context("is not valid TOML (", ")");
    auto out = parse_toml(after);
    if (!out) return out.context("would not be valid TOML after the edit (", ")");
    // A result that parses but lacks the value is refused as well, for example a notify line that
    // ended up inside a table.
    if (!holds(std::as_const(*out))) return fail("would not hold " + std::string(what) + " after the edit");
    return {};
}

}  // namespace

std::string codex_notify_value(std::string_view qm) {
    return "[" + toml_string(qm) + std::string(notify_tail);
}

Result<NotifyEdit> codex_toml_insert(std::string_view text, std::string_view qm) {
    using K = NotifyEdit::Kind;
    if (auto ok = check_path_text(qm); !ok) return ok.error();
    const std::string n = "notify = " + codex_notify_value(qm);
    Doc doc(text);
    auto& lines = doc.lines;
    size_t count = lines.size();
    // An exact copy of the wanted line at a statement start means there is nothing to do; this
    // answer is given without parsing the file.
    for (size_t i = 0; i < count; ++i)
        if (doc.starts[i] && lines[i].text == n) return NotifyEdit{K::Present, {}};
    bool replaced = false;
    // Otherwise the first line the installer wrote, holding another path or form, is rewritten
    // where it stands, next to its comment.
    for (size_t i = 0; i < count && !replaced; ++i)
        if (doc.starts[i] && our_notify(lines[i].text)) {
            lines[i].text = n;
            replaced = true;
        }
    if (!replaced) {
        // When no line is the installer's, a notify set by the user in any form is left alone and
        // reported rather than overwritten.
        for (size_t i = 0; i < count; ++i)
            if (doc.starts[i] && sets_notify(lines[i].text)) return NotifyEdit{K::UserSetsNotify, {}};
        size_t at = 0;
        while (at < count && !doc.header(at)) ++at;
        if (at < count) {
            // Comments right above the first table belong to it (the MCP
            // table's own marker among them), so the notify line goes above them.
            while (at > 0 && doc.comment(at - 1)) --at;
            auto add = doc.make({notify_comment, n, ""});
            lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), add.begin(), add.end());
        } else {
            // With no table in the file, the comment and line are appended after a blank line,
            // again at top level.
            auto add = doc.make({"", notify_comment, n});
            lines.insert(lines.end(), add.begin(), add.end());
        }
    }
    std::string out = join_text_lines(lines);
    // notify must be a top-level array holding exactly qm, attention, hook and codex-notify; a
    // wrong placement or escaping fails here.
    auto holds = [&](const toml::table& t) { return is_string_array(t["notify"], {qm, "attention", "hook", "codex-notify"}); };
    if (auto ok = read_back(text, out, holds, "qm's notify line"); !ok) return ok.error();
    return NotifyEdit{K::Inserted, std::move(out)};
}

Result<std::optional<std::string>> codex_mcp_insert(std::string_view text, std::string_view qm) {
    if (auto ok = check_path_text(qm); !ok) return ok.error();
    const std::string command = "command = " + toml_string(qm);
    Doc doc(text);
    auto& lines = doc.lines;
    auto block = doc.make({mcp_comment, mcp_header, command, args_line});
    size_t h = 0;
    while (h < lines.size() && !(doc.starts[h] && trim(lines[h].text) == mcp_header)) ++h;
    if (h < lines.size()) {
        // The table counts as the installer's only when the marker comment is the line right above
        // it; any other table of that name is the user's and is refused.
        if (h == 0 || lines[h - 1].text != mcp_comment)
            return fail("already has a " + std::string(mcp_header) + " table that is not qm's");
        size_t end = doc.table_end(h);
        // Current means exactly three lines, the header, the command and the args, since table_end
        // leaves out trailing blanks and comments. Any added key makes the whole table be
        // rewritten.
        if (end == h + 3 && lines[h + 1].text == command && lines[h + 2].text == args_line) return std::nullopt;
        // Everything from the marker comment to the table's end is replaced by a fresh block, so
        // keys added inside this table are not kept.
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(h - 1), lines.begin() + static_cast<ptrdiff_t>(end));
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(h - 1), block.begin(), block.end());
    } else {
        // A blank line separates the block from existing content; an empty file gets the block
        // alone.
        if (!lines.empty()) lines.push_back({"", uses_crlf(lines)});
        lines.insert(lines.end(), block.begin(), block.end());
    }
    std::string out = join_text_lines(lines);
    auto holds = [&](const toml::table& t) {
        auto entry = t["mcp_servers"]["quiltmark"];
        return entry["command"].value<std::string_view>() == qm && is_string_array(entry["args"], {"mcp"});
    };
    if (auto ok = read_back(text, out, holds, "qm's MCP table"); !ok) return ok.error();
    return std::optional<std::string>(std::move(out));
}

// Undoes codex_mcp_insert: the marker comment, the table under it, and a blank line just above.
Result<std::string> codex_mcp_strip(std::string_view text) {
    Doc doc(text);
    auto& lines = doc.lines;
    size_t c = 0;
    while (c < lines.size() && !(doc.starts[c] && lines[c].text == mcp_comment)) ++c;
    // Without the marker, or with the header not directly below it, the text comes back unchanged,
    // so a table the user wrote without the marker is never removed.
    if (c + 1 >= lines.size() || trim(lines[c + 1].text) != mcp_header) return std::string(text);
    size_t end = doc.table_end(c + 1);
    size_t from = c > 0 && lines[c - 1].text.empty() ? c - 1 : c;
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(from), lines.begin() + static_cast<ptrdiff_t>(end));
    std::string out = join_text_lines(lines);
    auto parsed = parse_toml(out);
    if (!parsed) return parsed.context("would not be valid TOML after the edit (", ")");
    // The stripped text must parse and must no longer define mcp_servers.quiltmark, for example
    // through a second definition further down.
    if ((*parsed)["mcp_servers"]["quiltmark"]) return fail("would still hold an mcp_servers.quiltmark table after the edit");
    return out;
}

Result<std::string> codex_toml_strip(std::string_view text) {
    auto without_mcp = codex_mcp_strip(text);
    if (!without_mcp) return without_mcp;
    Doc doc(*without_mcp);
    const auto& lines = doc.lines;
    std::vector<Line> kept;
    bool changed = false;
    for (size_t i = 0; i < lines.size();) {
        if (doc.starts[i] && lines[i].text == notify_comment && i + 1 < lines.size() && our_notify(lines[i + 1].text)) {
            changed = true;
            i += 2;
            // One blank line goes with the pair: the one after it, left by an insert above the
            // first table, or else the one before it, left by an append at the end.
            if (i < lines.size() && lines[i].text.empty()) ++i;
            else if (!kept.empty() && kept.back().text.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(lines[i++]);
    }
    // With no notify pair found, the MCP strip's result is returned without being parsed again.
    if (!changed) return without_mcp;
    std::string out = join_text_lines(kept);
    if (auto parsed = parse_toml(out); !parsed)
        return parsed.context("would not be valid TOML after the edit (", ")");
    return out;
}

}  // namespace qm::install
