#include "core/update/bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <arpa/inet.h>
#include <mach-o/fat.h>
#include <mach-o/loader.h>
#else
#include <elf.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/update/manifest.hpp"

namespace qm::update {

namespace {

// The folder an install unpacks into, beside the bundle; after a two-rename
// swap the old bundle waits in it, under this name.
std::string staging_prefix(const std::string& bundle) {
    return "." + std::string(files::base_name(bundle)) + ".update-";
}
constexpr const char* old_name = "old";

// The path's components with "" and "." dropped; none when one is "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
    std::vector<std::string> out;
    for (auto part : files::path_parts(path)) {
        if (part == "..") return std::nullopt;
        out.emplace_back(part);
    }
    return out;
}

// Whether a link at `at` (components below dest) pointing at `target` stays
// inside the bundle folder, read as text. Earlier links are not followed
// here: links_lead_inside() checks the unpacked tree once it is whole.
bool link_stays_inside(const std::vector<std::string>& at, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
#if defined(__APPLE__)
    // No resolution confined to a folder here: a link may not climb at all,
    // so however links chain, each step only goes deeper into the bundle.
    if (!components(target)) return false;
#endif
    std::vector<std::string> where(at.begin(), at.end() - 1);
    for (auto part : files::path_parts(target)) {
        if (part == "..") {
            // The bundle folder itself is the floor.
            if (where.size() <= 1) return false;
            where.pop_back();
        } else {
            where.emplace_back(part);
        }
    }
    return true;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

// The disk writer's texts ("Write failed") leave the system's reason out: a
// full disk must say so.
std::string disk_text(archive* a) {
    std::string text = archive_text(a);
    int err = archive_errno(a);
    if (err > 0 && text.find(std::strerror(err)) == std::string::npos) text += ": " + os_error(err);
    return text;
}

struct Link {
    std::string entry;  // as the package names it, for the error
    std::string path;   // below the bundle folder
};

// Follows each link of the unpacked bundle as the system would, confined to
// the bundle folder: a link through another link of the package can lead
// somewhere its own text does not show.
Status links_lead_inside(const std::string& root, const std::vector<Link>& links) {
#if defined(__APPLE__)
    (void)root;
    (void)links;  // link_stays_inside() refused every climbing link already
    return {};
#else
    files::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail("package: no quiltmark.app folder");
    for (const auto& link : links) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH;
        long fd = -1;
        // EAGAIN: a rename elsewhere on the system raced a "..".
        for (int tries = 0; tries < 8 && fd < 0; ++tries) {
            fd = ::syscall(SYS_openat2, dir.fd, link.path.c_str(), &how, sizeof how);
            if (fd < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            continue;
        }
        int err = errno;
        // Leading nowhere is harmless: nothing inside names it, and its text stays inside.
        if (err == ENOENT || err == ENOTDIR) continue;
        std::string why = err == EXDEV  ? "link leading out of quiltmark.app"
                          : err == ELOOP ? "links leading round in a loop"
                                         : "could not follow the link: " + os_error(err);
        return fail("package entry " + link.entry + ": " + why);
    }
    return {};
#endif
}

}  // namespace

Result<std::string> bundle_of(const std::string& program) {
    std::string macos = files::parent(program);
    std::string contents = files::parent(macos);
    std::string bundle = files::parent(contents);
    if (files::base_name(macos) != "MacOS" || files::base_name(contents) != "Contents" ||
        !files::base_name(bundle).ends_with(".app"))
        return fail(program + " is not inside an application bundle");
    return bundle;
}

Result<std::string> plist_version(std::string_view plist) {
    auto v = plist_string(plist, "CFBundleShortVersionString");
    if (!v || v->empty()) return fail("no CFBundleShortVersionString");
    return std::move(*v);
}

Result<std::string> bundle_version(const std::string& bundle) {
    std::string path = files::join(bundle, bundle_info);
    auto text = files::read_file(path, false, max_info_bytes);
    if (!text) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > max_info_bytes)
            return fail(path + ": larger than " + std::to_string(max_info_bytes / 1024) +
                        " KiB, too large for an Info.plist");
        return text;
    }
    auto v = plist_version(*text);
    if (!v) return v.context(path + ": ");
    return v;
}

Status unpack(int package, const std::string& dest, const UnpackLimits& limits) {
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
    if (::lseek(package, 0, SEEK_SET) != 0) return fail("package: " + os_error(errno));
    if (archive_read_open_fd(in.get(), package, 64 * 1024) != ARCHIVE_OK)
        return fail("package: " + archive_text(in.get()));

    size_t entries = 0, bytes = 0;
    // A second entry at a path would silently replace or be skipped: refused.
    std::set<std::string> seen;
    std::vector<Link> links;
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
        if (type == AE_IFLNK) links.push_back({path, rel.substr(rel.find('/', 1) + 1)});
        archive_entry_set_pathname(e, (dest + rel).c_str());
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        if (archive_write_header(out.get(), e) != ARCHIVE_OK) return bad(disk_text(out.get()).c_str());
        if (type == AE_IFREG) {
            const void* block;
            size_t len;
            la_int64_t offset;
            for (;;) {
                int r = archive_read_data_block(in.get(), &block, &len, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return fail("package: " + archive_text(in.get()));
                if (archive_write_data_block(out.get(), block, len, offset) != ARCHIVE_OK)
                    return bad(disk_text(out.get()).c_str());
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return bad(disk_text(out.get()).c_str());
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("package: " + disk_text(out.get()));
    if (entries == 0) return fail("package: empty");
    if (links.empty()) return {};
    return links_lead_inside(dest + "/" + bundle_name, links);
}

namespace {

#if defined(__APPLE__)
constexpr size_t script_head = 512;  // what the system reads of a script to find its interpreter
#else
constexpr size_t script_head = 256;
#endif

struct Shebang {
    std::string_view interpreter, argument;
};

// A script's first line as the system reads it: up to the line feed (a
// carriage return is part of it), blanks around dropped, the interpreter's
// name ending at a blank or a NUL. None when the system would refuse it.
std::optional<Shebang> shebang(std::string_view head) {
    std::string_view line = head.substr(0, script_head);
    size_t nl = line.find('\n');
    // Past a short file's end the system reads zeros, which end a name; a
    // line cut off by what it reads must show where the name ends.
    bool ends = nl != std::string_view::npos || line.size() < script_head;
    line = line.substr(2, nl != std::string_view::npos ? nl - 2 : line.size() - (ends ? 2 : 3));
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
        line = line.substr(0, nul);
        ends = true;
    }
    line = trim_blank(line);
    // A line saved with a carriage return ends its last word with it: the
    // interpreter's name, or an argument the interpreter then refuses.
    if (line.empty() || line.ends_with('\r')) return std::nullopt;
    size_t cut = line.find_first_of(blank_chars);
    if (cut == std::string_view::npos && !ends) return std::nullopt;
    Shebang s{line.substr(0, cut), {}};
    if (cut != std::string_view::npos) s.argument = trim_blank(line.substr(cut));
    return s;
}

bool script_runs_here(std::string_view head) {
    auto s = shebang(head);
    if (!s) return false;
    std::string interpreter(s->interpreter);
    // A relative name would be looked up from wherever the app is started.
    if (!interpreter.starts_with('/') || !files::is_executable(interpreter)) return false;
    if (files::base_name(interpreter) != "env") return true;
    // env runs the program it names, found on PATH when the app starts.
    std::string_view name = s->argument;
    if (name.starts_with("-S")) {
        // Its one option that splits the rest into the program and its arguments.
        name = trim_blank(name.substr(2));
        name = name.substr(0, name.find_first_of(blank_chars));
    } else if (name.starts_with('-')) {
        return true;  // env's other options are not read here
    } else {
#if defined(__APPLE__)
        name = name.substr(0, name.find_first_of(blank_chars));  // the system hands each word on apart
#endif
        // Elsewhere the rest of the line is one argument: the program's name, blanks and all.
    }
    if (name.empty()) return false;
    auto found = proc::find_program(std::string(name));
    return found && files::is_executable(*found);
}

#if !defined(__APPLE__)
#if defined(__aarch64__)
constexpr uint16_t elf_machine = EM_AARCH64;
#else
constexpr uint16_t elf_machine = EM_X86_64;
#endif

// The header of an ELF file the system loads on this machine: 64-bit,
// little-endian, this processor, a program or a shared object.
std::optional<Elf64_Ehdr> elf_header(int fd) {
    Elf64_Ehdr eh;
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != elf_machine ||
        (eh.e_type != ET_EXEC && eh.e_type != ET_DYN))
        return std::nullopt;
    return eh;
}

// Its program headers, read with the system's own bounds.
std::optional<std::vector<Elf64_Phdr>> program_headers(int fd, const Elf64_Ehdr& eh) {
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
    size_t size = size_t{eh.e_phnum} * sizeof(Elf64_Phdr);
    if (size == 0 || size > std::min<size_t>(65536, static_cast<size_t>(::sysconf(_SC_PAGESIZE)))) return std::nullopt;
    std::vector<Elf64_Phdr> headers(eh.e_phnum);
    if (::pread(fd, headers.data(), size, static_cast<off_t>(eh.e_phoff)) != static_cast<ssize_t>(size))
        return std::nullopt;
    return headers;
}

const Elf64_Phdr* header_of(const std::vector<Elf64_Phdr>& headers, uint32_t type) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const Elf64_Phdr& ph) { return ph.p_type == type; });
    return it == headers.end() ? nullptr : &*it;
}

// The loader a PT_INTERP entry names, read as the system reads it.
std::optional<std::string> loader_named(int fd, const Elf64_Phdr& interp) {
    if (interp.p_filesz < 2 || interp.p_filesz > PATH_MAX) return std::nullopt;
    std::string loader(interp.p_filesz, '\0');
    if (::pread(fd, loader.data(), loader.size(), static_cast<off_t>(interp.p_offset)) !=
            static_cast<ssize_t>(loader.size()) ||
        loader.back() != '\0')
        return std::nullopt;
    loader.resize(loader.find('\0'));
    return loader;
}

// The system hands the program to its loader by starting the loader: that
// must be an ELF for this machine that needs no loader itself. A script is
// not started there at all, and a program built to run under a loader
// crashes when it is one.
bool is_loader(const std::string& path) {
    if (!path.starts_with('/') || !files::is_executable(path)) return false;
    // The package names this path: never wait on what is not a plain file.
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    auto eh = elf_header(fd.fd);
    if (!eh) return false;
    auto headers = program_headers(fd.fd, *eh);
    return headers && !header_of(*headers, PT_INTERP);
}

// A static-pie program is a shared object to the system, as a library is;
// only the mark its linker leaves in the dynamic section (DF_1_PIE) tells it
// apart. A dynamic section is a few hundred bytes; one past 64 KiB is not read.
bool marked_as_program(int fd, const std::vector<Elf64_Phdr>& headers) {
    const auto* dynamic = header_of(headers, PT_DYNAMIC);
    if (!dynamic || dynamic->p_filesz > 65536) return false;
    std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
    size_t size = entries.size() * sizeof(Elf64_Dyn);
    if (::pread(fd, entries.data(), size, static_cast<off_t>(dynamic->p_offset)) != static_cast<ssize_t>(size))
        return false;
    for (const auto& d : entries) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_FLAGS_1) return (d.d_un.d_val & DF_1_PIE) != 0;
    }
    return false;
}

// A program with a loader starts when the loader is here; one without is a
// static program (ET_EXEC or a static-pie). A shared library has no loader
// entry and no start of its own: run, it crashes.
bool elf_runs_here(int program) {
    auto eh = elf_header(program);
    if (!eh) return false;
    auto headers = program_headers(program, *eh);
    if (!headers) return false;
    if (const auto* interp = header_of(*headers, PT_INTERP)) {
        auto loader = loader_named(program, *interp);
        return loader && is_loader(*loader);
    }
    return eh->e_type == ET_EXEC || marked_as_program(program, *headers);
}
#endif

}  // namespace

bool runs_here(int program) {
    char buf[512];
    ssize_t got = ::pread(program, buf, sizeof buf, 0);
    std::string_view head(buf, got > 0 ? static_cast<size_t>(got) : 0);
    if (head.starts_with("#!")) return script_runs_here(head);
#if defined(__APPLE__)
#if defined(__aarch64__)
    constexpr cpu_type_t cpu = CPU_TYPE_ARM64;
#else
    constexpr cpu_type_t cpu = CPU_TYPE_X86_64;
#endif
    mach_header_64 mh;
    if (head.size() >= sizeof mh) {
        std::memcpy(&mh, head.data(), sizeof mh);
        if (mh.magic == MH_MAGIC_64) return mh.cputype == cpu && mh.filetype == MH_EXECUTE;
    }
    // A universal program: big-endian headers, one per processor it holds.
    fat_header fh;
    if (head.size() < sizeof fh) return false;
    std::memcpy(&fh, head.data(), sizeof fh);
    if (ntohl(fh.magic) != FAT_MAGIC) return false;
    uint32_t n = ntohl(fh.nfat_arch);
    for (uint32_t i = 0; i < n && sizeof fh + (i + 1) * sizeof(fat_arch) <= head.size(); ++i) {
        fat_arch arch;
        std::memcpy(&arch, head.data() + sizeof fh + i * sizeof arch, sizeof arch);
        if (static_cast<cpu_type_t>(ntohl(static_cast<uint32_t>(arch.cputype))) == cpu) return true;
    }
    return false;
#else
    return elf_runs_here(program);
#endif
}

std::string beside_template(const std::string& bundle) {
    return files::parent(bundle) + "/" + staging_prefix(bundle) + "XXXXXX";
}

namespace {

// What earlier installs left beside the bundle ("XXXXXX" is mkdtemp's).
std::vector<std::string> leftovers(const std::string& bundle) {
    std::vector<std::string> out;
    const std::string prefix = staging_prefix(bundle);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(files::parent(bundle), ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Swaps two folders in one step; false with errno when the system cannot.
bool exchange(const std::string& a, const std::string& b) {
#if defined(__APPLE__)
    return renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#endif
}

// Sets `keep` when the staging folder must stay: `old`, inside it, holds the
// only copy of the old bundle while the bundle's place is empty.
Status swap_in(const std::string& fresh, const std::string& bundle, const std::string& old, bool& keep) {
    keep = false;
    if (exchange(fresh, bundle)) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return fail("could not swap in the new " + std::string(bundle_name) + ": " + os_error(err));
    // A file system without an exchange: two renames, the old one put back on failure.
    if (::rename(bundle.c_str(), old.c_str()) != 0)
        return fail("could not move " + bundle + " aside: " + os_error(errno));
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
        err = errno;
        std::string why = "could not move the new " + std::string(bundle_name) + " in place: " + os_error(err);
        if (::rename(old.c_str(), bundle.c_str()) != 0) {
            keep = true;
            return fail(why + "; nor put the old one back: " + os_error(errno) + "; it is kept in " + old);
        }
        return fail(why + "; the old one is back in place");
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> restore_bundle(const std::string& bundle) {
    if (present(bundle)) return std::nullopt;
    for (const auto& staging : leftovers(bundle)) {
        std::string old = staging + "/" + old_name;
        struct stat st;
        if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::rename(old.c_str(), bundle.c_str()) != 0)
            return fail(bundle + " is missing after an interrupted update, and the old one could not be put back from " +
                        old + ": " + os_error(errno));
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
        return "an update was interrupted: " + bundle + " was put back from " + old;
    }
    return std::nullopt;
}

Status replace_bundle(int package, const std::string& bundle, std::string_view version,
                      const UnpackLimits& limits) {
    struct stat st;
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(bundle + ": not a folder");
    // What an install killed half-way left beside this bundle goes first; one
    // app runs at a time, so none of it is in use. The bundle is in place, so
    // no old bundle waiting in one of them is the only copy.
    for (const auto& staging : leftovers(bundle)) {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
    }
    std::string tmpl = beside_template(bundle);
    if (!::mkdtemp(tmpl.data())) return fail("could not unpack beside " + bundle + ": " + os_error(errno));
    // Everything of the package lives in here until the swap, and the old
    // bundle after it; it goes away on every path but one: the old bundle
    // could not be put back, and this is the only copy left.
    struct Cleanup {
        std::string path;
        bool keep = false;
        ~Cleanup() {
            std::error_code ec;
            if (!keep) std::filesystem::remove_all(path, ec);
        }
    } cleanup{tmpl};
    char real[PATH_MAX];
    if (!::realpath(tmpl.c_str(), real)) return fail("could not unpack beside " + bundle + ": " + os_error(errno));
    std::string staging = real;

    if (auto r = unpack(package, staging, limits); !r) return r;
    std::string fresh = staging + "/" + bundle_name;
    if (::lstat(fresh.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("package: no quiltmark.app folder");
    auto got = bundle_version(fresh);
    if (!got) return got.context("package: ");
    if (*got != version)
        return fail("package holds version " + *got + ", not the announced " + std::string(version));
    std::string program = files::join(fresh, bundle_program);
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail("package: no program " + std::string(bundle_program));
    // A package made for another system would leave an app that cannot start.
    files::Fd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail("package: " + std::string(bundle_program) + ": " + os_error(errno));
    if (!runs_here(fd.fd))
        return fail("package: " + std::string(bundle_program) + " does not run on " + platform);
    return swap_in(fresh, bundle, staging + "/" + old_name, cleanup.keep);
}

}  // namespace qm::update
