/*
 * Gathers the installer's context from the process environment and the disk: the home folder,
 * login shell, scripts source folder, applications folder, qm binary, launch program and PATH.
 * Ctx::from_env fails only when home or source_root does; every other value falls back to a
 * default or stays empty or none. Paths are made canonical when a real path exists, otherwise kept
 * as given. read_entry describes one path without following a final link.
 */
#include "core/install/setup_ctx.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/launchd.hpp"

namespace qm::install::io {

namespace {

// A folder counts as the scripts source only if this file exists under it.
constexpr const char* fragment = "dotfiles/claude-settings-fragment.json";

// "Set" means present and valid UTF-8; anything else counts as unset.
std::optional<std::string> env_text(const char* name) {
    auto v = env_raw(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// A path that cannot be resolved, such as a missing one, comes back unchanged.
std::string canonical_or_same(const std::string& path) { return files::real_path(path).value_or(path); }

// The installer's source folder of the checkout this file was compiled from;
// a development build finds the installer's sources there.
std::string built_source_scripts() {
    // This file is <checkout>/core/install/setup_ctx.cpp.
    std::string checkout = files::normalise(std::string(__FILE__) + "/../../..");
    // A relative __FILE__ cannot place the checkout, so empty means this fallback is skipped.
    if (!checkout.starts_with('/')) return "";
    return checkout + "/resources/scripts";
}

}  // namespace

Result<std::string> home() {
    // Separates HOME set to non-UTF-8 bytes from HOME unset or unusable, which env_text alone
    // would merge.
    if (auto raw = env_raw("HOME"); raw && !is_valid_utf8(*raw)) return fail(home_not_text);
    auto h = env_text("HOME");
    // HOME must be absolute and not the root, since "/" would be stripped to nothing below;
    // "/home/u//" becomes "/home/u".
    if (!h || h->empty() || (*h)[0] != '/' || *h == "/") return fail(bad_home);
    std::string out = *h;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> real_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, so 16384 bytes is used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return lossy_utf8(found->pw_dir);
}

std::optional<std::string> which(const std::string& name, const std::string& path) {
    std::vector<std::string> dirs;
    size_t start = 0;
    for (;;) {
        // Splits on every colon, so "a::b" yields "a", "", "b"; an empty PATH yields one empty
        // entry.
        size_t colon = path.find(':', start);
        dirs.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Always tried last, even with an empty PATH.
    dirs.push_back("/opt/homebrew/bin");
    for (const auto& dir : dirs) {
        // An empty entry is the current folder: the bare name, relative to it.
        std::string cand = dir.empty() ? name : files::join(dir, name);
        if (files::is_executable(cand)) return cand;
    }
    return std::nullopt;
}

std::optional<std::string> current_exe() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // The first call only stores the needed size; the second fills the buffer, and resize trims at
    // the first NUL.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    buf.resize(std::strlen(buf.c_str()));
    return canonical_or_same(buf);
#else
    char buf[PATH_MAX];
    // readlink does not add a NUL, so n is the length; zero or an error gives none.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return canonical_or_same(std::string(buf, static_cast<size_t>(n)));
#endif
}

std::optional<std::string> qm_binary() {
    // A set but empty QM_INSTALL_QM is returned as an empty string, not none.
    if (auto v = env_text("QM_INSTALL_QM")) return v->empty() ? *v : canonical_or_same(*v);
    auto exe = current_exe();
    if (!exe) return std::nullopt;
    if (files::base_name(*exe) == "qm") return exe;
    std::string folder = files::parent(*exe);
    std::vector<std::string> candidates;
    // Prefers <parent of the executable's folder>/Resources/qm, then qm beside the executable.
    if (auto up = files::parent_or_none(folder); up && files::is_dir(*up))
        candidates.push_back(files::join(*up, "Resources/qm"));
    candidates.push_back(files::join(folder, "qm"));
    for (const auto& c : candidates)
        if (files::is_executable(c)) return canonical_or_same(c);
    return std::nullopt;
}

Result<std::string> source_root() {
    // An explicit QM_INSTALL_SOURCE either holds the fragment or fails; no search follows.
    if (auto v = env_text("QM_INSTALL_SOURCE")) {
        if (files::is_file(files::join(*v, fragment))) return *v;
        return fail("QM_INSTALL_SOURCE=" + *v + " has no " + fragment);
    }
    if (auto exe = current_exe()) {
        // Walks from the executable's folder up to the root, trying scripts and Resources/scripts
        // at each level; the nearest match wins.
        for (auto dir = files::parent_or_none(*exe); dir; dir = files::parent_or_none(*dir)) {
            for (const char* sub : {"scripts", "Resources/scripts"}) {
                std::string cand = files::join(*dir, sub);
                if (files::is_file(files::join(cand, fragment))) return cand;
            }
        }
    }
    std::string built = built_source_scripts();
    if (!built.empty() && files::is_file(files::join(built, fragment))) return canonical_or_same(built);
    return fail(
        "cannot find the quiltmark scripts (looked beside this binary and in Contents/Resources/scripts); "
        "set QM_INSTALL_SOURCE");
}

Entry read_entry(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Entry::missing();
    if (S_ISDIR(st.st_mode)) return Entry::dir();
    if (S_ISLNK(st.st_mode)) {
        // One byte over lstat's size lets a read that fills the buffer signal truncation; a zero
        // size uses PATH_MAX.
        std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return Entry::other();
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                return Entry::link(std::move(target));
            }
            target.resize(target.size() * 2);  // the link grew since lstat
        }
    }
    if (S_ISREG(st.st_mode)) {
        // If a link replaces the file after lstat, O_NOFOLLOW makes open fail, reported as
        // unreadable with errno.
        files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return Entry::unreadable(errno);
        std::string bytes;
        bytes.reserve(static_cast<size_t>(st.st_size));
        if (int err = files::read_all(fd.fd, bytes)) return Entry::unreadable(err);
        // Keeps only the permission, setuid, setgid and sticky bits.
        return Entry::file(std::move(bytes), static_cast<uint32_t>(st.st_mode & 07777));
    }
    // Sockets, FIFOs and devices land here.
    return Entry::other();
}

Result<Ctx> Ctx::from_env() {
    Ctx c;
    auto h = install::io::home();
    if (!h) return h.error();
    c.home = std::move(*h);
    c.shell = env_text("SHELL").value_or("");
    auto src = source_root();
    if (!src) return src.error();
    c.source = std::move(*src);
    c.apps = env_text("QM_INSTALL_APPS").value_or("/Applications");
    c.qm = qm_binary();
    c.launchctl = env_text(launchd::program_variable).value_or(launchd::default_program);
    c.path = env_text("PATH").value_or("");
    return c;
}

}  // namespace qm::install::io
