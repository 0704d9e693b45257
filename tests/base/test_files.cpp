/*
 * Tests for the file helpers. Reading must accept only regular files, with switches for following
 * a final link and for a size limit. The attention state must refuse planted links and FIFOs.
 * Paths are split, compared and normalised as text. File kinds and `real_path` are checked against
 * real files. `Lock::take` is tested in its try, bounded-wait and wait modes, against another
 * process. Tests that could block on a FIFO or a lock arm `alarm(30)` and clear it at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/attention/queue.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

TEST(Files, ReadsOnlyRegularFilesAndNeverBlocks) {
    // A stuck read would end the test here rather than hang the run.
    ::alarm(30);
    test::TempDir dir;
    std::string fifo = dir / "fifo";
    // Opening a FIFO for reading with no writer would block. The expected result is EINVAL (22)
    // returned at once, not a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = files::read_file(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fifo + ": Invalid argument (os error 22)");
    r = files::read_file(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir.path() + ": Is a directory (os error 21)");

    test::write_file(dir / "real", "text", 0600);
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // By default a final symlink is followed. Passing `false` as the second argument refuses it
    // with ELOOP (40), the error `O_NOFOLLOW` gives on a final link.
    EXPECT_EQ(files::read_optional(dir / "link"), "text");
    r = files::read_file(dir / "link", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "link" + ": Too many levels of symbolic links (os error 40)");

    // A limit admits a file of exactly that length and refuses a longer one.
    EXPECT_EQ(files::read_optional(dir / "real", true, 4), "text");
    // The file holds 4 bytes, so a limit of 4 passes and a limit of 3 gives EFBIG (27).
    r = files::read_file(dir / "real", true, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "real" + ": File too large (os error 27)");
    ::alarm(0);
}

TEST(Files, AttentionStateIgnoresPlantedLinksAndFifos) {
    ::alarm(30);
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", dir / "state");
    std::filesystem::create_directories(dir / "state");
    // A readable file with a queue-shaped line, linked in as `state/queue`. If the link were
    // followed, that line would show up in `read_log`.
    test::write_file(dir / "private", "1700000000 %1 asking\n", 0600);
    std::filesystem::create_symlink(dir / "private", dir / "state/queue");
    ASSERT_EQ(::mkfifo((dir / "state/mute").c_str(), 0600), 0);
    // The linked queue reads as empty, and the FIFO named `mute` reads as absent rather than
    // blocking.
    EXPECT_EQ(attention::queue::read_log(), "");
    EXPECT_EQ(attention::queue::state_file("mute"), std::nullopt);
    ::alarm(0);
}

TEST(Paths, NameAndFolderByText) {
    struct Case {
        std::string_view path, name, parent;
        std::optional<std::string> above;  // parent_or_none
    };
    const Case cases[] = {
        {"/a/b/c", "c", "/a/b", "/a/b"},
        {"/x", "x", "/", "/"},
        {"x", "x", ".", std::nullopt},
        {"a/b", "b", "a", "a"},
        {"/", "", "/", std::nullopt},
        {"", "", ".", std::nullopt},
        // A final slash or repeated ones: the text split sees an empty name,
        // the part-by-part reading looks through them.
        {"a/b/", "", "a/b", "a"},
        {"/a//b", "b", "/a/", "/a"},
        {"./x", "x", ".", "."},
        {"/./x", "x", "/.", "/"},
        {"a/../b", "b", "a/..", "a/.."},
    };
    // `parent` splits the text at the last slash, while `parent_or_none` reads part by part. For
    // "a/b/" they give "a/b" and "a"; for "x", "/" and "" the second gives none.
    for (const auto& c : cases) {
        EXPECT_EQ(files::base_name(c.path), c.name) << c.path;
        EXPECT_EQ(files::parent(c.path), c.parent) << c.path;
        EXPECT_EQ(files::parent_or_none(c.path), c.above) << c.path;
    }
}

TEST(Paths, PartsComparisonAndNormalising) {
    using V = std::vector<std::string_view>;
    // `path_parts` drops the root, empty parts and "." but keeps ".."; `components` keeps a
    // leading "." only on a relative path.
    EXPECT_EQ(files::path_parts("/a//b/./c/"), (V{"a", "b", "c"}));
    EXPECT_EQ(files::path_parts("./a/../b"), (V{"a", "..", "b"}));
    EXPECT_EQ(files::path_parts(""), V{});
    EXPECT_EQ(files::components("./a/./b"), (V{".", "a", "b"}));
    EXPECT_EQ(files::components("/./a"), (V{"a"}));

    struct Same {
        std::string_view a, b;
        bool same;
    };
    const Same same[] = {
        {"/a/b/qm", "/a/b/qm", true},   {"/a//b/./qm", "/a/b/qm", true}, {"/a/b/qm/", "/a/b/qm", true},
        {"a/b/qm", "/a/b/qm", false},   {"/a/c/../b/qm", "/a/b/qm", false}, {"/a/b/qm2", "/a/b/qm", false},
        {"./a", "a", false},            {"a/./b", "a/b", true},          {"", ".", false},
    };
    // No ".." is resolved and no link followed. A leading "." counts, so "./a" differs from "a",
    // while an inner "." and repeated or final slashes do not.
    for (const auto& c : same) EXPECT_EQ(files::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;

    const Same within[] = {
        {"/home/al", "/home/al/x", true}, {"/home/al", "/home/alice", false}, {"/home/al/", "/home//al", true},
        {"/", "/anything", true},          {"home", "/home/x", false},          {"/a/b", "/a", false},
    };
    // Containment is by whole parts, so "/home/al" does not hold "/home/alice". A relative path
    // never holds an absolute one, and a path does not hold its parent.
    for (const auto& c : within) EXPECT_EQ(files::within(c.a, c.b), c.same) << c.a << " holds " << c.b;

    struct Norm {
        std::string_view in, out;
    };
    const Norm norms[] = {
        {"/a/./b/../c", "/a/c"}, {"/..", "/"},   {"a/..", "."},   {"../../x", "x"},
        {"a//b/", "a/b"},        {"", "."},      {"/", "/"},      {"./x/.", "x"},
    };
    // ".." is resolved in the text. At the root or at the start of a relative path it is dropped
    // ("../../x" becomes "x", "/.." becomes "/"), and an empty result becomes ".".
    for (const auto& c : norms) EXPECT_EQ(files::normalise(c.in), c.out) << c.in;
}

TEST(Paths, RealPathAndFileKinds) {
    test::TempDir dir;
    test::write_file(dir / "plain", "x", 0644);
    test::write_file(dir / "tool", "x", 0755);
    test::write_file(dir / "others", "x", 0601);
    std::filesystem::create_symlink(dir / "tool", dir / "link");
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string name;
        bool file, folder, runnable, exec_bit;
    };
    // Expected flags per entry; "link" points at "tool", so it reports what "tool" reports.
    const Case cases[] = {
        {"plain", true, false, false, false}, {"tool", true, false, true, true}, {"link", true, false, true, true},
        {"sub", false, true, false, false},   {"gone", false, false, false, false},
        // Execute bits for someone else only: not ours to run (root may run
        // anything with an execute bit), but the bit is set.
        {"others", true, false, ::geteuid() == 0, true},
    };
    for (const auto& c : cases) {
        std::string p = dir / c.name;
        EXPECT_EQ(files::is_file(p), c.file) << c.name;
        EXPECT_EQ(files::is_dir(p), c.folder) << c.name;
        EXPECT_EQ(files::is_executable(p), c.runnable) << c.name;
        EXPECT_EQ(files::has_exec_bit(p), c.exec_bit) << c.name;
    }
    // The temp folder's own path may pass through links, so the expected result is built from its
    // resolved form.
    auto real = files::real_path(dir.path());
    ASSERT_TRUE(real);
    // "sub/../link" resolves "sub", climbs back, then follows the link to "tool".
    EXPECT_EQ(files::real_path(dir / "sub/../link"), *real + "/tool");
    EXPECT_EQ(files::real_path(dir / "gone"), std::nullopt);
}

TEST(Files, LockWaitsOrTriesAndNeverFollowsALink) {
    ::alarm(30);
    test::TempDir dir;
    const std::string path = dir / "x.lock";
    // Another process holds the lock until the test closes its end of `go`.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        auto lock = files::Lock::take(path, files::lock_wait);
        char c = lock && lock->held ? 'y' : 'n';
        if (::write(ready[1], &c, 1) == 1) (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');

    // Trying, or waiting a bounded time, gives up on it; its file stays open.
    for (auto wait : {files::lock_try, std::chrono::milliseconds(30)}) {
        auto busy = files::Lock::take(path, wait);
        ASSERT_TRUE(busy) << busy.error();
        EXPECT_FALSE(busy->held) << wait.count();
        // Not holding the lock still leaves an open descriptor on the lock file.
        EXPECT_TRUE(busy->fd) << wait.count();
    }
    // Waiting outlasts the holder.
    ::close(go[1]);
    // This wait ends only after the child exits, since closing `go[1]` is what ends its read.
    auto mine = files::Lock::take(path, files::lock_wait);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_TRUE(mine->held);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The lock file is created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link where the lock file goes is refused, and nothing made where it points.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
    auto linked = files::Lock::take(dir / "link.lock", files::lock_try);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Too many levels of symbolic links (os error 40)");
    // Besides the ELOOP error, the link's target must not be created through the link.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

    // A name relative to an open folder.
    files::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The name is taken relative to `folder.fd`, with mode 0600.
    auto at = files::Lock::take("at.lock", files::lock_try, 0600, folder.fd);
    ASSERT_TRUE(at) << at.error();
    EXPECT_TRUE(at->held);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "at.lock"));
    ::alarm(0);
}
