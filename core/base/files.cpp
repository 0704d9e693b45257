#include "core/base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <dirent.h>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/base/text.hpp"

namespace qm::files {

std::string join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (out.back() != '/') out += '/';
    out += b;
    return out;
}

std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parent(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

namespace {
// Each piece between slashes, handed to `keep` with whether it is the first.
template <class F>
void each_part(std::string_view path, F&& keep) {
    size_t i = 0;
    for (bool first = true; i <= path.size(); first = false) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        keep(path.substr(i, j - i), first);
        i = j + 1;
    }
}

std::string rejoin(bool rooted, const std::vector<std::string_view>& parts, size_t count) {
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < count; ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}
}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> out;
    each_part(path, [&](std::string_view part, bool) {
        if (!part.empty() && part != ".") out.push_back(part);
    });
    return out;
}

std::vector<std::string_view> components(std::string_view path) {
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> out;
    each_part(path, [&](std::string_view part, bool first) {
        if (!part.empty() && (part != "." || (first && !rooted))) out.push_back(part);
    });
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

bool within(std::string_view outer, std::string_view inner) {
    if (outer.starts_with('/') != inner.starts_with('/')) return false;
    auto o = path_parts(outer), i = path_parts(inner);
    return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

std::optional<std::string> parent_or_none(std::string_view path) {
    bool rooted = path.starts_with('/');
    auto parts = components(path);
    if (parts.empty() || (parts.size() == 1 && !rooted)) return std::nullopt;
    return rejoin(rooted, parts, parts.size() - 1);
}

std::string normalise(std::string_view path) {
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    each_part(path, [&](std::string_view part, bool) {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    });
    std::string out = rejoin(rooted, parts, parts.size());
    return out.empty() ? "." : out;
}

void Fd::reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return 0;
}

int read_all(int fd, std::string& out, size_t limit) {
    // A regular file says its size: one buffer of that size takes it, where
    // growing one would copy a large file over and over.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(out.size() + std::min(static_cast<size_t>(st.st_size), limit) + 1);
    char buf[65536];
    while (out.size() <= limit) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return 0;
}

std::optional<std::string> real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool is_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool has_exec_bit(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

Result<std::string> random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t r = ::getrandom(raw.data() + got, bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        got += static_cast<size_t>(r);
    }
    return hex_lower(raw);
}

namespace {

constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A fixed temp name may hold a regular file an interrupted write left behind:
// that one goes; a link, a folder or anything else is refused as the open
// without O_EXCL would refuse it.
int open_named_tmp(int at, const std::string& tmp) {
    int fd = ::openat(at, tmp.c_str(), create_flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st{};
    if (::fstatat(at, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) errno = ELOOP;
    else if (S_ISDIR(st.st_mode)) errno = EISDIR;
    else if (!S_ISREG(st.st_mode)) errno = EEXIST;
    else if (::unlinkat(at, tmp.c_str(), 0) == 0) return ::openat(at, tmp.c_str(), create_flags, 0600);
    return -1;
}

// Copies every byte from one descriptor to another, inside the kernel where
// it can (a clone sharing the blocks, else copy_file_range): 0, or the error
// number.
int copy_all(int from, int to) {
#ifdef __linux__
    if (::ioctl(to, FICLONE, from) == 0) return 0;
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        if (n == 0) return 0;
        if (n > 0 || errno == EINTR) continue;
        // Not between these file systems, or not on this kernel: a plain copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
        break;
    }
#endif
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(from, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return 0;
        if (int e = write_all(to, std::string_view(buf, static_cast<size_t>(r)))) return e;
    }
}

// Fills the open temp file: 0, or the error number.
using Fill = std::function<int(int fd)>;

// The body of write_atomic and copy_atomic: `fill` writes the new bytes.
Status replace_at(int at, const std::string& name, const std::string& shown, const Fill& fill, mode_t mode,
                  const std::string& tmp_name, const std::function<Status()>& ready) {
    std::string tmp = tmp_name;
    Fd fd;
    if (!tmp.empty()) {
        fd.reset(open_named_tmp(at, tmp));
    } else {
        std::string_view base = base_name(name);
        std::string_view dir = std::string_view(name).substr(0, name.size() - base.size());
        for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
            auto rnd = random_hex(8);
            if (!rnd) return rnd.context(shown + ": ");
            tmp = std::string(dir) + "." + std::string(base) + "." + *rnd + ".tmp";
            fd.reset(::openat(at, tmp.c_str(), create_flags, 0600));
            if (!fd && errno != EEXIST) break;
        }
    }
    // A random name means nothing to the reader: errors name the target then.
    // A name the caller chose is shown beside the target, as it lies.
    std::string_view shown_base = base_name(shown);
    const std::string shown_tmp = at == AT_FDCWD ? tmp_name
                                                 : std::string(shown.substr(0, shown.size() - shown_base.size())) +
                                                       std::string(base_name(tmp_name));
    const std::string& named = tmp_name.empty() ? shown : shown_tmp;
    if (!fd) return fail(named + ": " + os_error(errno));
    auto bail = [&](int err, const std::string& who) -> Status {
        fd.reset();
        ::unlinkat(at, tmp.c_str(), 0);
        return fail(who + ": " + os_error(err));
    };
    if (int e = fill(fd.fd)) return bail(e, named);
    if (::fchmod(fd.fd, mode) != 0) return bail(errno, named);
    // On disk before the rename, so a crash never leaves an empty file in its place.
    if (::fsync(fd.fd) != 0) return bail(errno, named);
    if (::close(fd.release()) != 0) return bail(errno, named);
    if (ready)
        if (auto s = ready(); !s) {
            ::unlinkat(at, tmp.c_str(), 0);
            return s;
        }
    if (::renameat(at, tmp.c_str(), at, name.c_str()) != 0) return bail(errno, shown);
    return {};
}

}  // namespace

Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode, const std::string& tmp,
                    const std::function<Status()>& ready) {
    return write_atomic_at(AT_FDCWD, path, path, bytes, mode, tmp, ready);
}

Status write_atomic_at(int at, const std::string& name, const std::string& shown, std::string_view bytes,
                       mode_t mode, const std::string& tmp, const std::function<Status()>& ready) {
    return replace_at(at, name, shown, [&](int fd) { return write_all(fd, bytes); }, mode, tmp, ready);
}

Status copy_atomic(const std::string& from, const std::string& to, mode_t mode, const std::string& tmp) {
    Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!src) return fail(from + ": " + os_error(errno));
    struct stat st{};
    if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(from + ": " + os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return replace_at(AT_FDCWD, to, to, [&](int fd) { return copy_all(src.fd, fd); }, mode, tmp, {});
}

Result<std::string> read_file(const std::string& path, bool follow_links, size_t limit) {
    // Non-blocking so a FIFO planted where a file belongs cannot hang the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    Fd fd(::open(path.c_str(), flags));
    if (!fd) return fail(path + ": " + os_error(errno));
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(path + ": " + os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    std::string out;
    // Room for the whole file up front: a large one is not copied as it grows.
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
    if (int e = read_all(fd.fd, out, limit)) return fail(path + ": " + os_error(e));
    if (out.size() > limit) return fail(path + ": " + os_error(EFBIG));
    return out;
}

std::optional<std::string> read_optional(const std::string& path, bool follow_links, size_t limit) {
    auto r = read_file(path, follow_links, limit);
    if (!r) return std::nullopt;
    return std::move(*r);
}

Status create_dirs(const std::string& path) {
    if (path.empty()) return {};
    // Each folder from the top down: the path up to the end of each part.
    int err = 0;
    each_part(path, [&](std::string_view part, bool) {
        std::string cur = path.substr(0, static_cast<size_t>(part.data() - path.data()) + part.size());
        if (!err && !cur.empty() && ::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) err = errno;
    });
    if (err) return fail(os_error(err));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    return {};
}

namespace {

// Folders are opened only to walk through them and to name what is in them.
#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
// The system's own bound on the links in one path.
constexpr int max_links = 40;

// The target of the link `name` in the folder, or none when it is not a link.
std::optional<std::string> link_at(int folder, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

int open_parent_beneath(const std::string& root, std::string_view path, Fd& folder) {
    folder.reset();
    const size_t depth = path_parts(root).size();
    auto parts = path_parts(path);
    if (!within(root, path) || parts.size() <= depth) return EXDEV;
    // The parts still to walk, the next one last; the path's last part is not walked.
    std::vector<std::string> todo;
    auto push = [&](const std::vector<std::string_view>& more, size_t from, size_t to) {
        for (size_t i = to; i > from; --i) todo.emplace_back(more[i - 1]);
    };
    push(parts, depth, parts.size() - 1);
    // The folders walked so far, the root first: ".." goes back one.
    std::vector<Fd> chain;
    chain.emplace_back(::open(root.c_str(), folder_flags));
    if (!chain.back()) return errno;
    for (int links = 0; !todo.empty();) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            if (chain.size() == 1) return EXDEV;
            chain.pop_back();
            continue;
        }
        Fd next(::openat(chain.back().fd, part.c_str(), folder_flags | O_NOFOLLOW));
        if (next) {
            chain.push_back(std::move(next));
            continue;
        }
        int err = errno;
        auto target = link_at(chain.back().fd, part);
        if (!target) return err;
        if (++links > max_links) return ELOOP;
        auto more = path_parts(*target);
        if (target->starts_with('/')) {
            // Read by its text: a target naming the root by another way out is refused.
            if (!within(root, *target)) return EXDEV;
            chain.resize(1);
            push(more, depth, more.size());
        } else {
            push(more, 0, more.size());
        }
    }
    folder = std::move(chain.back());
    return 0;
}

int remove_all_at(int at, const std::string& name) {
    if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    // A folder: what it holds first, each entry reached through it alone.
    Fd folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? 0 : errno;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(folder.fd), ::closedir);
    if (!dir) return errno;
    folder.release();
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno) return errno;
            break;
        }
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (int err = remove_all_at(::dirfd(dir.get()), std::string(entry))) return err;
    }
    dir.reset();
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

Result<Lock> Lock::take(const std::string& path, std::chrono::milliseconds wait, mode_t mode, int at) {
    // How often a bounded wait asks again: flock(2) itself waits only forever.
    constexpr auto poll = std::chrono::milliseconds(10);
    Lock lock;
    lock.fd.reset(::openat(at, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!lock.fd) return fail(os_error(errno));
    const bool block = wait == lock_wait;
    const auto start = std::chrono::steady_clock::now();
    while (::flock(lock.fd.fd, block ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) return fail(os_error(e));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited >= wait) return lock;
        std::this_thread::sleep_for(poll);
    }
    lock.held = true;
    return lock;
}

}  // namespace qm::files
