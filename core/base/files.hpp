#pragma once
// Files and descriptors. Files the system owns are replaced whole: a sibling
// temp file created exclusively (never through a link), given its final mode,
// synced, then renamed over the target. A failure leaves the target as it was
// and no sibling behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/base/result.hpp"

namespace qm::files {

// One owning descriptor: closed when it goes out of scope.
struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }

    explicit operator bool() const { return fd >= 0; }
    void reset(int f = -1);
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Every byte, through short writes and interrupts: 0, or the error number.
[[nodiscard]] int write_all(int fd, std::string_view bytes);
// Appends what the descriptor yields until its end: 0, or the error number.
// Stops early, with `out` holding more than `limit` bytes, once it passes
// `limit`, so a caller can tell an oversized file from a full one.
[[nodiscard]] int read_all(int fd, std::string& out, size_t limit = SIZE_MAX);

// Replaces `path` with `bytes` at exactly `mode`. The sibling temp file gets a
// random name, or `tmp` when the caller needs a fixed one (a regular file left
// at that name by an interrupted write is replaced; a link or anything else
// is refused). Errors read "{path}: {os error}", naming the temp file for a
// failure on a `tmp` the caller chose. `ready`, when given, runs once the new
// bytes are synced, just before the rename: its failure is the answer, the
// target stays as it was.
Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                    const std::string& tmp = {}, const std::function<Status()>& ready = {});
// The same for `name` in the open folder `at`, every call made relative to
// it; `tmp` is a name in that folder too. Errors name the file as `shown`
// (a failure on `tmp` names it beside `shown`).
Status write_atomic_at(int at, const std::string& name, const std::string& shown, std::string_view bytes,
                       mode_t mode = 0600, const std::string& tmp = {}, const std::function<Status()>& ready = {});
// Copies the regular file `from` to `to` through a sibling temp file, as
// write_atomic writes (the kernel copies, sharing blocks where the file
// system can; the bytes never pass through this process). Errors as for
// read_file and write_atomic.
Status copy_atomic(const std::string& from, const std::string& to, mode_t mode = 0600, const std::string& tmp = {});

// The whole regular file, or the error "{path}: {os error}". Anything else
// (a FIFO, a device, a folder) is refused without blocking. Without
// follow_links a link in the last place is refused too, for folders others
// can plant files in. A file longer than `limit` bytes is refused (EFBIG)
// after reading at most just past the limit.
Result<std::string> read_file(const std::string& path, bool follow_links = true, size_t limit = SIZE_MAX);
// The whole file, or none when it cannot be read for any reason.
std::optional<std::string> read_optional(const std::string& path, bool follow_links = true,
                                         size_t limit = SIZE_MAX);

// The folder that holds `path` (below `root`), reached from `root` as the
// system would resolve it but never out of it: a link among the folders is
// followed only while it leads to a place below `root` (an absolute target
// by its text), and ".." never climbs above `root`. The last part of the
// path is not looked at. 0 with `folder` open, or the error number: EXDEV
// for a way out of `root`, ELOOP after too many links, else what opening a
// folder gave (ENOENT, ENOTDIR, EACCES).
[[nodiscard]] int open_parent_beneath(const std::string& root, std::string_view path, Fd& folder);

// Removes `name` in the open folder `at`: a file or a link itself, a folder
// with everything in it, each folder opened from the one above without
// following a link, so nothing outside it is reached. A missing name is no
// error. 0, or the error number of the first failure.
[[nodiscard]] int remove_all_at(int at, const std::string& name);

// Creates the folder and its missing parents (mode 0777 before umask).
Status create_dirs(const std::string& path);

// Paths as text, read without asking the disk.
std::string join(std::string_view a, std::string_view b);
// What follows the last "/": the whole path when it has none, "" after a final "/".
std::string_view base_name(std::string_view path);
// What precedes the last "/": "." for a bare name, "/" for a name in the root
// (a final "/" is not looked through: "a/b/" gives "a/b").
std::string parent(std::string_view path);
// The folder above, read part by part as `components` reads them: "a//b/"
// gives "a", "/x" gives "/", and a path with no folder above it ("/", "x",
// "") gives none.
std::optional<std::string> parent_or_none(std::string_view path);
// The parts between slashes, with empty ones and "." dropped: "/a//b/./c/"
// is a, b, c. ".." stays a part.
std::vector<std::string_view> path_parts(std::string_view path);
// The parts as paths compare: like path_parts, but a leading "." of a
// relative path is kept, so "./a" is not "a".
std::vector<std::string_view> components(std::string_view path);
// Both rooted or both relative, with the same components; ".." is not
// resolved ("/a/../b" is not "/b").
bool same_path(std::string_view a, std::string_view b);
// `inner` is `outer` or below it, part by part as path_parts reads them:
// "/home/al" does not hold "/home/alice", and a rooted path never holds a
// relative one.
bool within(std::string_view outer, std::string_view inner);
// Resolved by text alone: "." dropped, ".." takes off the part before it
// (and nothing at the start). Rooted stays rooted; "." when nothing is left
// of a relative path.
std::string normalise(std::string_view path);

// The path as the system resolves it (absolute, links followed, "." and
// ".." gone), or none when it does not lead anywhere.
std::optional<std::string> real_path(const std::string& path);

// Links followed: a regular file; a folder; a regular file we may run.
bool is_file(const std::string& path);
bool is_dir(const std::string& path);
bool is_executable(const std::string& path);
// Links followed: a regular file with any execute bit set, whoever may run it
// (what an installer looks for before it runs the program as someone else).
bool has_exec_bit(const std::string& path);

// `bytes` random bytes from the system's source, as lower-case hex.
Result<std::string> random_hex(size_t bytes);


// The one way a program takes a lock: an exclusive flock(2) on a file opened
// (created at `mode` when missing, relative to the folder `at` when given)
// without following a link in its last place. Closing the descriptor, or the
// end of the process, releases it.
struct Lock {
    Fd fd;
    bool held = false;  // false when another holder kept it for the whole wait

    // Waits for another holder as long as `wait` (lock_wait: until it lets
    // go; lock_try: not at all), an interrupted wait resumed. A lock still
    // held elsewhere is no error: the answer is not held, its file open (a
    // holder may have left a note there). Errors are the os error alone, for
    // each caller to name its lock its own way.
    static Result<Lock> take(const std::string& path, std::chrono::milliseconds wait, mode_t mode = 0600,
                             int at = AT_FDCWD);
};
inline constexpr std::chrono::milliseconds lock_try{0};
inline constexpr std::chrono::milliseconds lock_wait = std::chrono::milliseconds::max();

}  // namespace qm::files
