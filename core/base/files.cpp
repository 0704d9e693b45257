#include "core/base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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
int open_named_tmp(const std::string& tmp) {
    int fd = ::open(tmp.c_str(), create_flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) errno = ELOOP;
    else if (S_ISDIR(st.st_mode)) errno = EISDIR;
    else if (!S_ISREG(st.st_mode)) errno = EEXIST;
    else if (::unlink(tmp.c_str()) == 0) return ::open(tmp.c_str(), create_flags, 0600);
    return -1;
}

}  // namespace

Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode, const std::string& tmp_name) {
    std::string tmp = tmp_name;
    Fd fd;
    if (!tmp.empty()) {
        fd.reset(open_named_tmp(tmp));
    } else {
        auto slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
            auto rnd = random_hex(8);
            if (!rnd) return fail(path + ": " + rnd.error());
            tmp = dir + "." + base + "." + *rnd + ".tmp";
            fd.reset(::open(tmp.c_str(), create_flags, 0600));
            if (!fd && errno != EEXIST) break;
        }
    }
    // A random name means nothing to the reader: errors name the target then.
    const std::string& shown = tmp_name.empty() ? path : tmp_name;
    if (!fd) return fail(shown + ": " + os_error(errno));
    auto bail = [&](int err, const std::string& name) -> Status {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(name + ": " + os_error(err));
    };
    if (int e = write_all(fd.fd, bytes)) return bail(e, shown);
    if (::fchmod(fd.fd, mode) != 0) return bail(errno, shown);
    // On disk before the rename, so a crash never leaves an empty file in its place.
    if (::fsync(fd.fd) != 0) return bail(errno, shown);
    if (::close(fd.release()) != 0) return bail(errno, shown);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return bail(errno, path);
    return {};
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
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t next = path.find('/', i);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
        i = next + 1;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    return {};
}

}  // namespace qm::files
