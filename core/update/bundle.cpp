#include "core/update/bundle.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::update {

namespace {

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The path's components with "" and "." dropped; none when one is "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

// Whether a link at `at` (components below dest) pointing at `target` stays
// inside the bundle folder, read without touching the disk.
bool link_stays_inside(const std::vector<std::string>& at, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> where(at.begin(), at.end() - 1);
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        auto part = target.substr(start, end - start);
        if (part == "..") {
            // The bundle folder itself is the floor.
            if (where.size() <= 1) return false;
            where.pop_back();
        } else if (!part.empty() && part != ".") {
            where.emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

}  // namespace

Result<std::string> bundle_of(const std::string& program) {
    std::string macos = parent_of(program);
    std::string contents = parent_of(macos);
    std::string bundle = parent_of(contents);
    if (name_of(macos) != "MacOS" || name_of(contents) != "Contents" || !name_of(bundle).ends_with(".app"))
        return fail(program + " is not inside an application bundle");
    return bundle;
}

Result<std::string> plist_version(std::string_view plist) {
    constexpr std::string_view key = "<key>CFBundleShortVersionString</key>";
    auto at = plist.find(key);
    if (at != std::string_view::npos) {
        auto rest = plist.substr(at + key.size());
        auto start = rest.find_first_not_of(" \t\r\n");
        if (start != std::string_view::npos && rest.substr(start).starts_with("<string>")) {
            rest.remove_prefix(start + 8);
            auto end = rest.find("</string>");
            if (end != std::string_view::npos && end > 0) return std::string(rest.substr(0, end));
        }
    }
    return fail("no CFBundleShortVersionString");
}

Result<std::string> bundle_version(const std::string& bundle) {
    auto text = files::read_file(files::join(bundle, bundle_info), false);
    if (!text) return fail(text.error());
    auto v = plist_version(*text);
    if (!v) return fail(files::join(bundle, bundle_info) + ": " + v.error());
    return v;
}

Status unpack(std::string_view package, const std::string& dest, const UnpackLimits& limits) {
    Reader in(archive_read_new(), archive_read_free);
    Writer out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return fail("package: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Besides our own checks: never write through a link already unpacked,
    // never replace what an earlier entry made. No owners, no special bits.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_PERM);
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail("package: " + archive_text(in.get()));

    size_t entries = 0, bytes = 0;
    // A second entry at a path would silently replace or be skipped: refused.
    std::set<std::string> seen;
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(in.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail("package: " + archive_text(in.get()));
        const char* raw = archive_entry_pathname(e);
        std::string path = raw ? raw : "";
        auto bad = [&](const char* why) { return fail("package entry " + path + ": " + why); };
        if (++entries > limits.max_entries) return fail("package: more than " + std::to_string(limits.max_entries) + " entries");
        if (path.empty()) return fail("package: an entry without a name");
        if (path.front() == '/') return bad("absolute path");
        auto parts = components(path);
        if (!parts) return bad("\"..\" in the path");
        if (parts->empty() || (*parts)[0] != bundle_name) return bad("outside quiltmark.app");
        if (archive_entry_hardlink(e)) return bad("hard link");
        auto type = archive_entry_filetype(e);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target || !link_stays_inside(*parts, target)) return bad("link leading out of quiltmark.app");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return bad("not a file, folder or link");
        }
        if (type == AE_IFREG) {
            auto size = archive_entry_size(e);
            if (size < 0 || static_cast<size_t>(size) > limits.max_bytes - bytes)
                return fail("package: more than " + std::to_string(limits.max_bytes) + " bytes unpacked");
            bytes += static_cast<size_t>(size);
        }

        std::string rel;
        for (const auto& p : *parts) rel += "/" + p;
        if (!seen.insert(rel).second) return bad("given twice");
        archive_entry_set_pathname(e, (dest + rel).c_str());
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        if (archive_write_header(out.get(), e) != ARCHIVE_OK) return bad(archive_text(out.get()).c_str());
        if (type == AE_IFREG) {
            const void* block;
            size_t len;
            la_int64_t offset;
            for (;;) {
                int r = archive_read_data_block(in.get(), &block, &len, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return fail("package: " + archive_text(in.get()));
                if (archive_write_data_block(out.get(), block, len, offset) != ARCHIVE_OK)
                    return bad(archive_text(out.get()).c_str());
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return bad(archive_text(out.get()).c_str());
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("package: " + archive_text(out.get()));
    if (entries == 0) return fail("package: empty");
    return {};
}

namespace {

// Swaps two folders in one step; false with errno when the system cannot.
bool exchange(const std::string& a, const std::string& b) {
#if defined(__APPLE__)
    return renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#endif
}

Status swap_in(const std::string& fresh, const std::string& bundle, const std::string& old) {
    if (exchange(fresh, bundle)) {
        return {};
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return fail("could not swap in the new " + std::string(bundle_name) + ": " + os_error(err));
    // A file system without an exchange: two renames, the old one put back on failure.
    if (::rename(bundle.c_str(), old.c_str()) != 0)
        return fail("could not move " + bundle + " aside: " + os_error(errno));
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
        err = errno;
        ::rename(old.c_str(), bundle.c_str());
        return fail("could not move the new " + std::string(bundle_name) + " in place: " + os_error(err));
    }
    return {};
}

}  // namespace

Status replace_bundle(std::string_view package, const std::string& bundle, std::string_view version,
                      const UnpackLimits& limits) {
    struct stat st;
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(bundle + ": not a folder");
    // What an install killed half-way left beside this bundle goes first; one
    // app runs at a time, so none of it is in use.
    const std::string parent = parent_of(bundle);
    const std::string prefix = "." + name_of(bundle) + ".update-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6) {
            std::error_code ignored;
            std::filesystem::remove_all(e.path(), ignored);
        }
    }
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail("could not unpack beside " + bundle + ": " + os_error(errno));
    // Everything of the package lives in here until the swap, and the old
    // bundle after it; it goes away on every path.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{tmpl};
    char real[PATH_MAX];
    if (!::realpath(tmpl.c_str(), real)) return fail("could not unpack beside " + bundle + ": " + os_error(errno));
    std::string staging = real;

    if (auto r = unpack(package, staging, limits); !r) return r;
    std::string fresh = staging + "/" + bundle_name;
    if (::lstat(fresh.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("package: no quiltmark.app folder");
    auto got = bundle_version(fresh);
    if (!got) return fail("package: " + got.error());
    if (*got != version)
        return fail("package holds version " + *got + ", not the announced " + std::string(version));
    std::string program = files::join(fresh, bundle_program);
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail("package: no program " + std::string(bundle_program));
    return swap_in(fresh, bundle, staging + "/old");
}

}  // namespace qm::update
