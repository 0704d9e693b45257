// labels: unit
// wrap: write fsync rename renameat posix_spawn_file_actions_adddup2
// System calls that cannot be made to fail on demand here (a full disk, a
// failing sync, a refused spawn action) fail through link-time wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {
// Each holds an errno to inject once into its wrapped call; 0 lets the real call run.
// `fail_rename` serves both `rename` and `renameat`.
int fail_write = 0, fail_fsync = 0, fail_rename = 0, fail_dup2 = 0;

// The armed error once, then the real call again.
int take(int& armed) {
    int e = armed;
    armed = 0;
    return e;
}

// Sorted names in a folder, so a test can assert that nothing besides the target is left.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

extern "C" {
// With the linker's `--wrap`, calls to each listed function reach the `__wrap_` form, and
// `__real_` names the original.
ssize_t __real_write(int, const void*, size_t);
int __real_fsync(int);
int __real_rename(const char*, const char*);
int __real_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t*, int, int);

// Each wrapper fails the way the real call does, by setting errno and returning -1, then disarms.
ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    if (int e = take(fail_write)) {
        errno = e;
        return -1;
    }
    return __real_write(fd, buf, n);
}
int __wrap_fsync(int fd) {
    if (int e = take(fail_fsync)) {
        errno = e;
        return -1;
    }
    return __real_fsync(fd);
}
int __wrap_rename(const char* from, const char* to) {
    if (int e = take(fail_rename)) {
        errno = e;
        return -1;
    }
    return __real_rename(from, to);
}
int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (int e = take(fail_rename)) {
        errno = e;
        return -1;
    }
    // The real `renameat` is found with `dlsym(RTLD_NEXT, ...)` and kept in a function-local
    // static after the first call.
    static auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
    return real(from_dir, from, to_dir, to);
}
int __wrap_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* fa, int fd, int to) {
    // The `posix_spawn_file_actions_*` calls return an error number instead of setting errno, so
    // the armed value is returned as is.
    if (int e = take(fail_dup2)) return e;
    return __real_posix_spawn_file_actions_adddup2(fa, fd, to);
}
}

TEST(InjectedFaults, AFailedReplaceKeepsTheOldFileAndLeavesNoTemp) {
    struct Case {
        const char* what;
        int* armed;
        int err;
        std::string tmp;  // the caller's temp name, else random
    } cases[] = {
        {"write", &fail_write, ENOSPC, ""},
        {"fsync", &fail_fsync, EIO, ""},
        {"rename", &fail_rename, EXDEV, ""},
        {"write, named temp", &fail_write, EDQUOT, "target.tmp"},
        {"rename, named temp", &fail_rename, EIO, "target.tmp"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::string target = dir / "target";
        test::write_file(target, "old", 0640);
        std::string tmp = c.tmp.empty() ? "" : dir / c.tmp;
        *c.armed = c.err;
        auto r = files::write_atomic(target, "new bytes", 0600, tmp);
        *c.armed = 0;
        ASSERT_FALSE(r) << c.what;
        // Only a failure on a temp the caller named names that temp.
        bool names_tmp = !tmp.empty() && c.armed != &fail_rename;
        EXPECT_EQ(r.error(), (names_tmp ? tmp : target) + ": " + os_error(c.err)) << c.what;
        EXPECT_EQ(test::read_file(target), "old") << c.what;
        // Only `target` is left, so each failing path removed its temp.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"}) << c.what;
    }
}

TEST(InjectedFaults, AFolderInTheTargetsPlaceIsAnErrorNotALoss) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "target/inner");
    // A folder where the target should be must give EISDIR (21), and the folder and its contents
    // must survive.
    auto r = files::write_atomic(dir / "target", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "target" + ": Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target/inner"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});

    // Unwritable folder: root writes anyway, so only others can see it fail.
    if (::geteuid() != 0) {
        std::filesystem::create_directories(dir / "ro");
        test::write_file(dir / "ro/file", "old");
        ::chmod((dir / "ro").c_str(), 0555);
        // The write must fail because of the read-only folder. The mode is restored before the
        // assertions so the temp folder can still be cleaned up.
        r = files::write_atomic(dir / "ro/file", "new");
        ::chmod((dir / "ro").c_str(), 0755);
        ASSERT_FALSE(r);
        EXPECT_EQ(test::read_file(dir / "ro/file"), "old");
    }
}

TEST(InjectedFaults, ARefusedSpawnActionMeansTheProgramCouldNotStart) {
    test::TempDir dir;
    auto c = proc::cmd("/bin/sh", {"-c", "touch ran"});
    c.cwd = dir.path();
    fail_dup2 = EBADF;
    // The injected EBADF must come back as the run's error, not as an exit code.
    auto r = proc::run(c);
    fail_dup2 = 0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), os_error(EBADF));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    // `take` has disarmed the fault, so the same command now runs and creates "ran".
    ASSERT_TRUE(proc::run(c));  // the runner itself is left sound
    EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}
