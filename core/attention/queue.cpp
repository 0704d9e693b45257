#include "core/attention/queue.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "core/attention/records.hpp"
#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qm::attention::queue {

namespace {

// Seconds after which a finished entry whose pane is back at a shell prompt
// no longer counts, and the steps of the colour by age.
constexpr int64_t stale_secs = 180;
constexpr int64_t red_secs = 360;

constexpr std::string_view shell_commands[] = {"sh", "zsh", "bash", "fish", "tmux", "login"};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// now - since without overflow, for stamps from untrusted files.
int64_t age_of(int64_t now, int64_t since) {
    int64_t out = 0;
    if (__builtin_sub_overflow(now, since, &out)) return since < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

std::string listing(std::string_view format) {
    proc::Cmd c;
    c.program = tmux_program();
    c.args = {"-L", tmux_socket(), "list-panes", "-a", "-F", std::string(format)};
    c.input = proc::Input::null;
    c.env.emplace_back("LC_CTYPE", host::tmux_locale);
    // The exit status says nothing useful here: no server simply lists nothing.
    auto r = proc::run(c);
    if (!r) return {};
    return lossy_utf8(r->out);
}

bool is_shell(std::string_view cmd) {
    return std::find(std::begin(shell_commands), std::end(shell_commands), cmd) != std::end(shell_commands);
}

// The since digits of a working pane's progress file: the value after the
// first `"ts":` on the first line that has one, when it is a plain number
// followed by "," or the line end. A file without a final line feed is
// still being written and counts for nothing.
std::optional<int64_t> progress_since(std::string_view text) {
    constexpr std::string_view key = "\"ts\":";
    // Up to the last line feed: none (npos + 1) leaves nothing.
    for (std::string_view line : raw_lines(text.substr(0, text.rfind('\n') + 1))) {
        if (auto at = line.find(key); at != std::string_view::npos) {
            std::string_view rest = line.substr(at + key.size());
            std::string_view digits = rest.substr(0, rest.find(','));
            if (!all_digits(digits)) return std::nullopt;
            // Digits that do not fit a time stamp would break the list's reader.
            return parse_int<int64_t>(digits);
        }
    }
    return std::nullopt;
}

void write_entry(std::string& out, bool& first, const PaneInfo& info, std::string_view kind, uint32_t ordinal,
                 int64_t since, std::string_view colour_name, int64_t now,
                 const std::optional<std::string>& progress_raw) {
    std::string head = "{\"pane\":";
    head += json_str(info.pane);
    head += ",\"ordinal\":";
    head += std::to_string(ordinal);
    head += ",\"kind\":";
    head += json_str(kind);
    head += ",\"glyph\":";
    head += json_str(glyph(kind));
    head += ",\"since\":";
    head += std::to_string(since);
    head += ",\"age\":";
    head += std::to_string(age_of(now, since));
    head += ",\"colour\":";
    head += json_str(colour_name);
    head += ",\"window\":";
    head += json_str(info.window);
    head += ",\"cwd\":";
    head += json_str(info.path);
    head += ",\"asking\":";
    head += json_str(question(kind, info.pane));
    head += ",\"progress\":";

    // A progress file goes in only when the entry, read at the depth it has
    // inside the list, still reads as a waiting row: a half-written, foreign,
    // deeply nested or NUL-bearing file gives its row no progress and never
    // breaks the whole list.
    std::string entry = head + "null}";
    if (progress_raw) {
        std::string with = head + std::string(trim_end(*progress_raw, "\n")) + "}";
        auto parsed = json::parse("[" + with + "]");
        if (parsed && parsed->is_array() && parsed->size() == 1 && attention::read_waiting((*parsed)[0]))
            entry = std::move(with);
    }
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    out += entry;
}

}  // namespace

std::string env_or(const char* name, std::string_view fallback) {
    if (auto v = env_nonempty(name)) return *v;
    return std::string(fallback);
}

std::string state_dir() {
    if (auto v = env_nonempty("QM_ATTENTION_STATE")) return *v;
    auto home = env_raw("HOME");
    if (!home || !is_valid_utf8(*home)) return ".claude/qm-attention";
    return files::join(*home, ".claude/qm-attention");
}

bool in_linked_folder(std::string_view rel) {
    if (rel.find('/') == std::string_view::npos) return false;
    struct stat st {};
    std::string folder = files::join(state_dir(), files::parent(rel));
    return ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {
// The first `limit` bytes of a state file; `cut` says it went on past them.
std::optional<std::string> state_bytes(std::string_view rel, size_t limit, bool& cut) {
    if (in_linked_folder(rel)) return std::nullopt;
    // Reads only the first bytes of an oversized file: a whole 50 MB question
    // read every poll is what made the board crawl.
    std::string path = files::join(state_dir(), rel);
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && files::read_all(fd.fd, bytes, limit) == 0;
    if (!ok || bytes.empty()) return std::nullopt;
    cut = bytes.size() > limit;
    if (cut) bytes.resize(limit);
    return bytes;
}
}  // namespace

std::optional<std::string> state_file(std::string_view rel, size_t limit, bool whole) {
    bool cut = false;
    auto bytes = state_bytes(rel, limit, cut);
    if (!bytes || (cut && whole)) return std::nullopt;
    return lossy_utf8(*bytes);
}

std::string read_log() {
    bool cut = false;
    auto bytes = state_bytes("queue", max_log_bytes, cut);
    if (!bytes) return "";
    // A line cut short could read as another pane or event: whole lines only.
    if (cut) bytes->resize(bytes->rfind('\n') == std::string::npos ? 0 : bytes->rfind('\n') + 1);
    return lossy_utf8(*bytes);
}

std::string file_id(std::string_view pane) {
    if (!pane.empty() && pane[0] == '%') pane.remove_prefix(1);
    return std::string(pane);
}

int64_t leading_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    bool dot = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') continue;
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if ((c == '+' || c == '-') && i == start) continue;
        break;
    }
    std::string_view prefix = text.substr(start, i - start);
    if (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
    // from_chars, unlike strtod, ignores the process locale (the desktop
    // toolkit sets the user's, where "." may not be the decimal point). It
    // reads "5." and ".5"; "", "-" and "." alone do not read.
    double v = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Only digits and one dot: out of range is a huge stamp or a tiny fraction.
        bool huge = prefix.substr(0, prefix.find('.')).find_first_of("123456789") != std::string_view::npos;
        if (!huge) return 0;
        return prefix[0] == '-' ? INT64_MIN : INT64_MAX;
    }
    if (ec != std::errc() || end != prefix.data() + prefix.size()) return 0;
    if (v > 100'000'000'000.0) v /= 1000.0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

int priority(std::string_view kind) {
    if (kind == "unsent") return 0;
    if (kind == "input") return 1;
    return 2;
}

std::optional<LogLine> log_line(std::string_view line) {
    auto f = split(line, '\t');
    if (f.size() < 3) return std::nullopt;
    return LogLine{f[0], f[1], f[2]};
}

std::vector<Row> derive(std::string_view log) {
    struct Standing {
        std::string ts_text;
        std::string kind;
        uint64_t seq;
    };
    std::unordered_map<std::string, Standing> standing;
    uint64_t seq = 0;
    for (std::string_view text : raw_lines(log)) {
        auto line = log_line(text);
        if (!line) continue;
        std::string pane(line->pane);
        std::string_view event = line->event;
        if (event == "release") {
            standing.erase(pane);
            continue;
        }
        auto it = standing.find(pane);
        if (it == standing.end()) {
            standing.emplace(std::move(pane), Standing{std::string(line->ts), std::string(event), seq++});
        } else if (priority(event) < priority(it->second.kind)) {
            it->second.kind = std::string(event);
        }
    }
    std::vector<std::pair<uint64_t, Row>> ordered;
    ordered.reserve(standing.size());
    for (auto& [pane, s] : standing) ordered.push_back({s.seq, Row{pane, s.kind, leading_number(s.ts_text)}});
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Row> rows;
    rows.reserve(ordered.size());
    for (auto& [_, r] : ordered) rows.push_back(std::move(r));
    return rows;
}

std::string tmux_program() { return env_or("QM_ATTENTION_TMUX", host::tmux_program); }
std::string tmux_socket() { return env_or("QM_ATTENTION_SOCKET", host::tmux_socket); }

Panes parse_panes(std::string_view text) {
    Panes p;
    for (const auto& line : split_lines(text)) {
        auto w = words(line, white_space);
        if (w.empty()) continue;
        p.all.emplace(w[0]);
        if (w.size() > 1 && is_shell(w[1])) p.shells.emplace(w[0]);
    }
    return p;
}

std::vector<PaneInfo> parse_pane_infos(std::string_view text) {
    std::vector<PaneInfo> out;
    for (const auto& line : split_lines(text)) {
        // A window name may hold "|": it is the last field and keeps the rest.
        auto f = split(line, '|', 3);
        if (f[0].empty()) continue;
        PaneInfo info;
        info.pane = f[0];
        if (f.size() > 1) info.path = f[1];
        if (f.size() > 2) info.window = f[2];
        out.push_back(std::move(info));
    }
    return out;
}

Panes read_panes() { return parse_panes(listing(panes_format)); }
std::vector<PaneInfo> read_pane_infos() { return parse_pane_infos(listing(infos_format)); }

std::vector<Row> sorted_rows(std::string_view log, const Panes& live, int64_t now) {
    int64_t cutoff = now - stale_secs;
    std::vector<Row> rows;
    for (auto& r : derive(log)) {
        if (r.pane.empty() || !live.all.contains(r.pane)) continue;
        if (r.ts < cutoff && live.shells.contains(r.pane)) continue;
        rows.push_back(std::move(r));
    }
    auto tiebreak = [](const Row& r) { return std::to_string(r.ts) + '\t' + r.pane + '\t' + r.kind; };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        int pa = priority(a.kind), pb = priority(b.kind);
        if (pa != pb) return pa < pb;
        if (a.ts != b.ts) return a.ts < b.ts;
        return tiebreak(a) < tiebreak(b);
    });
    return rows;
}

std::vector<Row> sorted(int64_t now) {
    std::string log = read_log();
    if (log.empty()) return {};
    return sorted_rows(log, read_panes(), now);
}

std::string unsent_text(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    auto f = split(line, '\t');
    if (f.size() == 1) return std::string(line);
    return f.size() > 2 ? std::string(f[2]) : std::string();
}

std::string question(std::string_view kind, std::string_view pane) {
    if (kind == "input") {
        auto text = state_file("asking/" + file_id(pane), max_text_bytes).value_or("");
        return std::string(trim_end(text, "\n"));
    }
    if (kind == "unsent") return unsent_text(state_file("unsent/" + file_id(pane), max_text_bytes).value_or(""));
    return "";
}

std::string json_str(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string glyph(std::string_view kind) {
    if (kind == "input") return "⚠";
    if (kind == "unsent") return "↩";
    if (kind == "working") return "●";
    return "✓";
}

std::string colour(std::string_view kind, int64_t age) {
    if (age >= red_secs) return "red";
    if (age >= stale_secs) return kind == "unsent" ? "red" : "colour208";
    if (kind == "unsent") return "colour208";
    if (kind == "input") return "yellow";
    return "green";
}

std::string list_json(const std::vector<PaneInfo>& panes, const std::vector<Row>& rows, int64_t now) {
    std::string out = "[";
    bool first = true;
    uint32_t ordinal = 0;
    std::unordered_set<std::string> listed;
    auto find_info = [&](const std::string& pane) -> const PaneInfo* {
        for (const auto& p : panes)
            if (p.pane == pane) return &p;
        return nullptr;
    };
    for (const auto& row : rows) {
        const PaneInfo* info = find_info(row.pane);
        if (!info) continue;
        listed.insert(row.pane);
        ++ordinal;
        auto progress = state_file("progress/" + file_id(row.pane) + ".json", max_progress_bytes, true);
        write_entry(out, first, *info, row.kind, ordinal, row.ts, colour(row.kind, age_of(now, row.ts)), now, progress);
    }
    for (const auto& info : panes) {
        // A pane of a window linked into a second session (the pin) is listed
        // twice by tmux; it still gets one entry.
        if (listed.contains(info.pane)) continue;
        listed.insert(info.pane);
        auto progress = state_file("progress/" + file_id(info.pane) + ".json", max_progress_bytes, true);
        if (!progress) continue;
        auto since = progress_since(*progress);
        if (!since) continue;
        write_entry(out, first, info, "working", 0, *since, "working", now, progress);
    }
    out += first ? "]\n" : "\n]\n";
    return out;
}

int64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

std::string list() {
    auto panes = read_pane_infos();
    int64_t now = now_secs();
    auto rows = sorted(now);
    return list_json(panes, rows, now);
}

std::string list_from(std::string_view infos_listing, std::string_view panes_listing) {
    auto panes = parse_pane_infos(lossy_utf8(infos_listing));
    int64_t now = now_secs();
    std::string log = read_log();
    std::vector<Row> rows;
    if (!log.empty()) rows = sorted_rows(log, parse_panes(lossy_utf8(panes_listing)), now);
    return list_json(panes, rows, now);
}

}  // namespace qm::attention::queue
