#include "core/state/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::state {

json::Json to_json(const DirListing& d) {
    json::Json j = json::Json::object();
    j["path"] = d.path;
    j["dirs"] = d.dirs;
    j["files"] = d.files;
    return j;
}

namespace fs {

namespace {

std::optional<std::string> home() { return env_raw("HOME"); }

// A folder listing's path: nothing left of it is the root.
std::string normalize(std::string_view p) {
    std::string out = files::normalise(p);
    return out == "." ? "/" : out;
}

// The code point at s[i] and its length, or -1 for an invalid byte.
std::pair<long, size_t> decode(std::string_view s, size_t i) {
    size_t j = i;
    auto cp = decode_utf8(s, j);
    return {cp ? static_cast<long>(*cp) : -1, j - i};
}

void encode(std::string& out, long cp) { append_utf8(out, static_cast<char32_t>(cp)); }

}  // namespace

std::string lower(std::string_view text) {
    // The C library knows the one-to-one mappings; the two contextual or
    // one-to-many cases that matter for names are handled here.
    locale_t loc = utf8_locale();
    std::string out;
    out.reserve(text.size());
    long prev = -1;
    for (size_t i = 0; i < text.size();) {
        auto [cp, n] = decode(text, i);
        if (cp < 0) {
            out += text[i];
            prev = -1;
            i += n;
            continue;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else if (cp == 0x130) {
            out += "i\xCC\x87";  // dotted capital I: i and a combining dot above
        } else if (cp == 0x3A3) {
            // Capital sigma ends a word as the final form.
            long next = -1;
            if (i + n < text.size()) next = decode(text, i + n).first;
            bool after_letter = prev >= 0 && loc && iswalpha_l(static_cast<wint_t>(prev), loc);
            bool before_letter = next >= 0 && loc && iswalpha_l(static_cast<wint_t>(next), loc);
            encode(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
        } else {
            encode(out, loc ? static_cast<long>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
        prev = cp;
        i += n;
    }
    return out;
}

// Not qm::expand_home: the folder lister joins the rest as a path, so
// "~//etc" is "/etc" as typing it would suggest, and a missing HOME reads as
// the empty folder ("~/a" is then "a", taken from the base like any relative
// input).
std::string expand_tilde(std::string_view text) {
    if (text == "~") return home().value_or("");
    if (text.starts_with("~/")) return files::join(home().value_or(""), text.substr(2));
    return std::string(text);
}

std::string resolve(std::string_view input, const std::optional<std::string>& base) {
    std::string p = expand_tilde(input);
    if (!p.empty() && p.front() == '/') return normalize(p);
    std::string dir = base ? expand_tilde(*base) : home().value_or("/");
    return normalize(files::join(dir, p));
}

Result<DirListing> list_dir(std::string_view input, const std::optional<std::string>& base) {
    std::string path = resolve(input, base);
    if (has_nul(path)) return fail(shown(path) + ": path contains a NUL byte");
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(lossy_utf8(path) + ": " + os_error(errno));
    DirListing out;
    out.path = lossy_utf8(path);
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir;
        if (e->d_type != DT_UNKNOWN) {
            is_dir = e->d_type == DT_DIR;
        } else {
            // Some file systems leave the type out of the entry; ask without following links.
            struct stat st;
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
        }
        (is_dir ? out.dirs : out.files).push_back(lossy_utf8(name));
    }
    ::closedir(d);
    auto by_lower = [](std::vector<std::string>& names) {
        std::vector<std::pair<std::string, std::string>> keyed;
        keyed.reserve(names.size());
        for (auto& n : names) keyed.emplace_back(lower(n), std::move(n));
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
    };
    by_lower(out.dirs);
    by_lower(out.files);
    return out;
}

Result<std::string> create_dir(std::string_view input, const std::optional<std::string>& base) {
    std::string path = resolve(input, base);
    if (has_nul(path)) return fail(shown(path) + ": path contains a NUL byte");
    if (::mkdir(path.c_str(), 0777) != 0) return fail(lossy_utf8(path) + ": " + os_error(errno));
    return lossy_utf8(path);
}

}  // namespace fs
}  // namespace qm::state
