#include "core/install/edit_text.hpp"

#include <algorithm>
#include <filesystem>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::install {

namespace {

// The first line from offset `from` on that reads `want`.
std::optional<LineAt> find_line(std::string_view t, std::string_view want, size_t from) {
    std::optional<LineAt> found;
    for_each_line(t, from, [&](const LineAt& l) {
        if (l.text == want) found = l;
        return !found;
    });
    return found;
}

// Appends the tail of a text as splitting it into lines and joining them
// again gives it back: with its last line ended.
void append_ended(std::string& out, std::string_view tail) {
    out.append(tail);
    if (!tail.empty() && !tail.ends_with('\n')) out += '\n';
}

// A text and something put after it, in one allocation.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

}  // namespace

std::vector<Line> split_text_lines(std::string_view text) {
    std::vector<Line> lines;
    for_each_line(text, 0, [&](const LineAt& l) {
        lines.push_back({std::string(l.text), l.text.size() != l.raw.size()});
        return true;
    });
    return lines;
}

std::string join_text_lines(const std::vector<Line>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l.text;
        out += l.crlf ? "\r\n" : "\n";
    }
    return out;
}

bool uses_crlf(const std::vector<Line>& lines) { return !lines.empty() && lines.front().crlf; }

std::string tilde(std::string_view path, std::string_view home) {
    if (home.empty() || !files::within(home, path)) return std::string(path);
    auto hp = files::path_parts(home), pp = files::path_parts(path);
    std::string out = "~/";
    for (size_t i = hp.size(); i < pp.size(); ++i) {
        if (i > hp.size()) out += '/';
        out += pp[i];
    }
    return out;
}

bool is_comment_line(std::string_view line) {
    std::string_view rest = trim(line);
    return rest.starts_with('#') || rest.starts_with("//");
}

std::string uncommented(std::string_view text) {
    std::string out;
    for_each_line(text, 0, [&](const LineAt& l) {
        if (!is_comment_line(l.text)) out.append(l.raw) += '\n';
        return true;
    });
    return out;
}

Result<std::string> source_file(std::string_view folder,
                                const std::function<install::io::Entry(const std::string&)>& read,
                                std::string_view name) {
    std::string path = (std::filesystem::path(folder) / name).string();
    auto e = read(path);
    if (e.kind != install::io::Entry::Kind::File) return fail("source file missing: " + path);
    return std::move(e.bytes);
}

std::optional<std::string> skill_description(std::string_view bytes) {
    // Only the front matter is looked at, and only the line found is made text.
    std::optional<std::string> found;
    bool first = true, open = false;
    for_each_line(bytes, 0, [&](const LineAt& l) {
        if (first) {
            first = false;
            open = trim(l.text) == "---";
            return open;
        }
        if (trim(l.text) == "---") return false;
        if (!l.text.starts_with("description:")) return true;
        found = std::string(trim(lossy_utf8(l.text.substr(12))));
        return false;
    });
    return found;
}

Status check_path_text(std::string_view path) {
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return fail("the path " + debug_quote(path) +
                        " holds a control character; it cannot be written into a configuration file");
    return {};
}

Result<std::string> ghostty_apply(std::optional<std::string_view> text, std::string_view block_text) {
    // A block without a final newline would make a second apply differ from the first.
    std::string block(block_text);
    if (!block.empty() && !block.ends_with('\n')) block += '\n';
    if (!text || text->empty()) return block;
    std::string_view t = *text;
    // New lines take the line end of the file's first line.
    bool crlf = t.substr(0, t.find('\n')).ends_with('\r');
    auto block_lines = split_text_lines(block);
    for (auto& l : block_lines) l.crlf = crlf;
    std::string joined = join_text_lines(block_lines);
    if (auto begin = find_line(t, ghostty_begin, 0)) {
        auto end = find_line(t, ghostty_end, begin->next);
        if (!end) return fail("quiltmark-managed block has a begin marker and no end marker; fix it by hand");
        size_t i = 0;
        bool same = true;
        for_each_line(t, begin->begin, [&](const LineAt& l) {
            same = i < block_lines.size() && l.text == block_lines[i].text;
            ++i;
            return same && l.begin != end->begin;
        });
        // The same block is handed back untouched only when the text already
        // ends its last line; otherwise the text gains that newline.
        if (same && i == block_lines.size()) return concat(t, t.ends_with('\n') ? "" : "\n");
        std::string out;
        out.reserve(begin->begin + joined.size() + (t.size() - end->next) + 1);
        out.append(t.substr(0, begin->begin)).append(joined);
        append_ended(out, t.substr(end->next));
        return out;
    }
    return concat(t, crlf ? "\r\n" : "\n", joined);
}

std::string ghostty_strip(std::string_view t) {
    auto begin = find_line(t, ghostty_begin, 0);
    if (!begin) return std::string(t);
    auto end = find_line(t, ghostty_end, begin->next);
    if (!end) return std::string(t);
    // An empty line just before the block goes with it.
    size_t from = begin->begin;
    if (from > 0) {
        size_t nl = from >= 2 ? t.rfind('\n', from - 2) : std::string_view::npos;
        size_t prev = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = t.substr(prev, from - 1 - prev);
        if (line.empty() || line == "\r") from = prev;
    }
    std::string out;
    out.reserve(from + (t.size() - end->next) + 1);
    out.append(t.substr(0, from));
    append_ended(out, t.substr(end->next));
    return out;
}

namespace {
// "export", at least one blank, "PATH=", and ".local/bin" after it, on one line.
bool exports_local_bin(std::string_view line) {
    for (size_t p = line.find("export"); p != std::string_view::npos; p = line.find("export", p + 1)) {
        size_t k = p + 6;
        size_t blanks = 0;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k, ++blanks;
        if (blanks == 0 || line.substr(k, 5) != "PATH=") continue;
        // What follows a later export is part of what follows this one.
        return line.substr(k + 5).find(".local/bin") != std::string_view::npos;
    }
    return false;
}

std::string rc_block(std::string_view comment, std::string_view line) {
    return "\n" + std::string(comment) + "\n" + std::string(line) + "\n";
}

// Takes the installer's block out, in place: the block as inserted (its last
// occurrence), else each marker comment with the line it marks. A line like
// the marked one without the comment above it is the user's and stays.
void strip_rc_block(std::string& text, std::string_view comment, std::string_view marked) {
    std::string block = rc_block(comment, marked);
    if (size_t at = text.rfind(block); at != std::string::npos) {
        // The block's leading newline ended the line before it; with the
        // user's lines after the block, it must stay or two lines become one.
        bool keep_newline = at > 0 && text[at - 1] != '\n' && at + block.size() < text.size();
        if (keep_newline) text.erase(at + 1, block.size() - 1);
        else text.erase(at, block.size());
        return;
    }
    // The kept lines move down over the dropped ones.
    size_t kept = 0;
    bool after_comment = false;
    for_each_line(text, 0, [&](const LineAt& l) {
        std::string_view body = l.raw;
        while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        bool drop = body == comment || (after_comment && body == marked);
        after_comment = body == comment;
        if (!drop) {
            if (kept != l.begin) std::copy(text.begin() + l.begin, text.begin() + l.next, text.begin() + kept);
            kept += l.next - l.begin;
        }
        return true;
    });
    text.resize(kept);
}
}  // namespace

std::optional<std::string> login_rc_apply(std::optional<std::string_view> text) {
    std::string_view t = text.value_or(std::string_view{});
    bool exported = false;
    for_each_line(t, 0, [&](const LineAt& l) { return !(exported = exports_local_bin(l.text)); });
    if (exported) return std::nullopt;
    return concat(t, rc_block(rc_path_comment, rc_path_line));
}

std::optional<std::string> login_rc_fpath_apply(std::string_view text) {
    bool there = false;
    for_each_line(text, 0, [&](const LineAt& l) { return !(there = trim(l.text) == rc_fpath_line); });
    if (there) return std::nullopt;
    return concat(text, rc_block(rc_fpath_comment, rc_fpath_line));
}

std::string login_rc_strip(std::string_view text) {
    std::string out(text);
    strip_rc_block(out, rc_fpath_comment, rc_fpath_line);
    strip_rc_block(out, rc_path_comment, rc_path_line);
    return out;
}

}  // namespace qm::install
