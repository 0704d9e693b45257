#include "core/install/edit_text.hpp"

#include <filesystem>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::install {

std::vector<Line> split_text_lines(std::string_view text) {
    std::vector<Line> lines;
    for (std::string_view piece : raw_lines(text)) {
        bool cr = piece.ends_with('\r');
        if (cr) piece.remove_suffix(1);
        lines.push_back({std::string(piece), cr});
    }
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
    for (const auto& line : split_text_lines(text)) {
        if (is_comment_line(line.text)) continue;
        out += line.text;
        if (line.crlf) out += '\r';
        out += '\n';
    }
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
    auto lines = split_lines(lossy_utf8(bytes));
    if (lines.empty() || trim(lines[0]) != "---") return std::nullopt;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (trim(lines[i]) == "---") return std::nullopt;
        if (lines[i].starts_with("description:"))
            return std::string(trim(std::string_view(lines[i]).substr(12)));
    }
    return std::nullopt;
}

Status check_path_text(std::string_view path) {
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return fail("the path " + debug_quote(path) +
                        " holds a control character; it cannot be written into a configuration file");
    return {};
}

namespace {
std::optional<size_t> find_line(const std::vector<Line>& lines, std::string_view want, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].text == want) return i;
    return std::nullopt;
}
}  // namespace

Result<std::string> ghostty_apply(std::optional<std::string_view> text, std::string_view block_text) {
    // A block without a final newline would make a second apply differ from the first.
    std::string block(block_text);
    if (!block.empty() && !block.ends_with('\n')) block += '\n';
    if (!text || text->empty()) return block;
    auto lines = split_text_lines(*text);
    auto block_lines = split_text_lines(block);
    bool crlf = uses_crlf(lines);
    for (auto& l : block_lines) l.crlf = crlf;
    if (auto begin = find_line(lines, ghostty_begin, 0)) {
        auto end = find_line(lines, ghostty_end, *begin + 1);
        if (!end) return fail("quiltmark-managed block has a begin marker and no end marker; fix it by hand");
        bool same = static_cast<size_t>(*end - *begin + 1) == block_lines.size();
        for (size_t i = 0; same && i < block_lines.size(); ++i)
            same = lines[*begin + i].text == block_lines[i].text;
        // The same block is handed back untouched only when the text already
        // ends its last line; otherwise the rejoined text gains that newline.
        if (same) return text->ends_with('\n') ? std::string(*text) : join_text_lines(lines);
        lines.erase(lines.begin() + *begin, lines.begin() + *end + 1);
        lines.insert(lines.begin() + *begin, block_lines.begin(), block_lines.end());
        return join_text_lines(lines);
    }
    return std::string(*text) + (crlf ? "\r\n" : "\n") + join_text_lines(block_lines);
}

std::string ghostty_strip(std::string_view text) {
    auto lines = split_text_lines(text);
    auto begin = find_line(lines, ghostty_begin, 0);
    if (!begin) return std::string(text);
    auto end = find_line(lines, ghostty_end, *begin + 1);
    if (!end) return std::string(text);
    size_t from = *begin;
    if (from > 0 && lines[from - 1].text.empty()) --from;
    lines.erase(lines.begin() + from, lines.begin() + *end + 1);
    return join_text_lines(lines);
}

namespace {
// "export", at least one blank, "PATH=", and ".local/bin" after it, on one line.
bool exports_local_bin(std::string_view line) {
    for (size_t p = line.find("export"); p != std::string_view::npos; p = line.find("export", p + 1)) {
        size_t k = p + 6;
        size_t blanks = 0;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k, ++blanks;
        if (blanks == 0 || line.substr(k, 5) != "PATH=") continue;
        if (line.substr(k + 5).find(".local/bin") != std::string_view::npos) return true;
    }
    return false;
}

std::string rc_block(std::string_view comment, std::string_view line) {
    return "\n" + std::string(comment) + "\n" + std::string(line) + "\n";
}

// Takes the installer's block out: the block as inserted (its last
// occurrence), else each marker comment with the line it marks. A line like
// the marked one without the comment above it is the user's and stays.
std::string strip_rc_block(std::string text, std::string_view comment, std::string_view marked) {
    std::string block = rc_block(comment, marked);
    if (size_t at = text.rfind(block); at != std::string::npos) {
        // The block's leading newline ended the line before it; with the
        // user's lines after the block, it must stay or two lines become one.
        bool keep_newline = at > 0 && text[at - 1] != '\n' && at + block.size() < text.size();
        return keep_newline ? text.erase(at + 1, block.size() - 1) : text.erase(at, block.size());
    }
    std::string out;
    size_t i = 0;
    bool after_comment = false;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string_view piece(text.data() + i, end - i);
        std::string_view body = piece;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        bool drop = body == comment || (after_comment && body == marked);
        after_comment = body == comment;
        if (!drop) out += piece;
        i = end;
    }
    return out;
}
}  // namespace

std::optional<std::string> login_rc_apply(std::optional<std::string_view> text) {
    std::string_view t = text.value_or(std::string_view{});
    for (const auto& line : split_lines(t))
        if (exports_local_bin(line)) return std::nullopt;
    return std::string(t) + rc_block(rc_path_comment, rc_path_line);
}

std::optional<std::string> login_rc_fpath_apply(std::string_view text) {
    for (const auto& line : split_lines(text))
        if (trim(line) == rc_fpath_line) return std::nullopt;
    return std::string(text) + rc_block(rc_fpath_comment, rc_fpath_line);
}

std::string login_rc_strip(std::string_view text) {
    return strip_rc_block(strip_rc_block(std::string(text), rc_fpath_comment, rc_fpath_line), rc_path_comment,
                          rc_path_line);
}

}  // namespace qm::install
