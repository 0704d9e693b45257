#include "core/base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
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

Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir + "." + base + "." + hex_lower(std::to_string(rng())).substr(0, 12) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(path + ": " + os_error(errno));
    auto bail = [&](int err) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(path + ": " + os_error(err));
    };
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return bail(errno);
        }
        off += static_cast<size_t>(w);
    }
    if (::fchmod(fd, mode) != 0) return bail(errno);
    if (::fsync(fd) != 0) return bail(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(path + ": " + os_error(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(path + ": " + os_error(e));
    }
    return {};
}

Result<std::string> read_file(const std::string& path, bool follow_links) {
    // Non-blocking so a FIFO planted where a file belongs cannot hang the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(path + ": " + os_error(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return fail(path + ": " + os_error(e));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(path + ": " + os_error(e));
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_optional(const std::string& path, bool follow_links) {
    auto r = read_file(path, follow_links);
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
