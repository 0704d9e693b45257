#include "companions/pill/feed.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qm::pill {

namespace {

std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// The feed may end in any Unicode line or paragraph break; spaces and tabs
// are content (a trailing tab is an empty question).
size_t break_len_at_end(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = s.back();
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\x85") return 2;                     // U+0085
    if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" || s.substr(s.size() - 3) == "\xE2\x80\xA9"))
        return 3;                                                                          // U+2028, U+2029
    return 0;
}
size_t break_len_at_start(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = s.front();
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.starts_with("\xC2\x85")) return 2;
    if (s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

std::string_view trim_breaks(std::string_view s) {
    while (size_t n = break_len_at_start(s)) s.remove_prefix(n);
    while (size_t n = break_len_at_end(s)) s.remove_suffix(n);
    return s;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The tool is named by a path; a bare name is a file in the working folder,
// never a PATH lookup.
std::string as_path(std::string p) {
    if (!p.empty() && p.find('/') == std::string::npos) p = "./" + p;
    return p;
}

}  // namespace

std::string state_dir() {
    if (auto v = env_nonempty("QM_ATTENTION_STATE")) return *v;
    return home() + "/.claude/qm-attention";
}

std::string qm_path() {
    if (auto v = env_raw("QM_ATTENTION_QM")) return *v;
    return home() + "/.local/bin/qm";
}

std::optional<Entry> parse_entry(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    std::string_view line = trim_breaks(bytes);
    if (line.empty()) return std::nullopt;
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (f.size() < 4) return std::nullopt;
    auto count = parse_int<int64_t>(f[1]);
    if (!count) return std::nullopt;
    return Entry{std::string(f[0]), *count, std::string(f[2]), std::string(f[3]),
                 f.size() > 4 ? std::string(f[4]) : std::string()};
}

Config parse_config(std::string_view text) {
    Config c;
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        while (line.starts_with('=')) line.remove_prefix(1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq + 1 == line.size()) continue;
        std::string_view key = line.substr(0, eq);
        auto value = parse_int<int64_t>(trim_blanks(line.substr(eq + 1)));
        if (!value || *value < 0) continue;
        if (key == "inset" && *value <= 800) c.inset = static_cast<double>(*value);
        else if (key == "linger" && *value <= 3600) c.linger = static_cast<double>(*value);
        else if (key == "show" && *value <= 1) c.show = *value == 1;
    }
    return c;
}

std::optional<Entry> read_entry() {
    std::string qm = as_path(qm_path());
    if (!is_executable_file(qm)) return std::nullopt;
    proc::Cmd c = proc::cmd(qm, {"attention", "pill"});
    c.input = proc::Input::inherit;
    auto out = proc::run(c);
    if (!out) return std::nullopt;
    return parse_entry(out->out);
}

Config read_config() {
    auto text = files::read_optional(files::join(state_dir(), config_name), true, config_limit);
    if (!text || !is_valid_utf8(*text)) return Config{};
    return parse_config(*text);
}

void jump(const std::string& pane) {
    std::string qm = as_path(qm_path());
    if (qm.empty()) return;
    proc::Cmd c = proc::cmd(qm, {"attention", "door", "goto", pane});
    c.inherit_output = true;
    (void)proc::spawn_detached(c);
}

}  // namespace qm::pill
