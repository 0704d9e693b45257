/*
 * Tests for the helpers that work beneath a root folder. `open_parent_beneath` must walk a path's
 * folders, following links only while every step stays below the root, and return an errno-style
 * code along with the folder's descriptor. `remove_all_at` must delete a tree without passing
 * through any link inside it. `copy_atomic` must copy a large file through a named temp at a given
 * mode and refuse a source that is a link.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

TEST(FilesBeneath, FollowsTheFoldersOnlyWhileTheyStayBelowTheRoot) {
    test::TempDir root, outside;
    const std::string r = root.path();
    std::filesystem::create_directories(r + "/a/b");
    test::write_file(r + "/file", "x");
    // A fatal assertion inside this lambda returns only from the lambda, so the test goes on and
    // later cases report their own failures.
    auto link = [&](const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), (r + "/" + at).c_str()), 0) << at;
    };
    // The links cover relative, absolute and chained links below the root, links leading out
    // directly or through a chain, links climbing one or two levels from "a", and a link to
    // itself.
    link("a", "rel");
    link(r + "/a", "abs");
    link("rel", "chain");
    link(outside.path(), "out");
    link("out", "chainout");
    link("..", "a/up");
    link("../..", "a/upup");
    link("loop", "loop");

    struct Case {
        std::string path;
        int err;
        std::string folder;  // below the root, when found
    } cases[] = {
        {r + "/a/b/x", 0, "a/b"},
        {r + "/x", 0, ""},
        {r + "/out", 0, ""},  // the last part is not followed
        {r + "/rel/b/x", 0, "a/b"},
        {r + "/abs/b/x", 0, "a/b"},
        {r + "/chain/x", 0, "a"},
        {r + "/a/up/a/x", 0, "a"},
        {r + "/a/../x", 0, ""},
        {r + "/out/x", EXDEV, ""},
        {r + "/chainout/x", EXDEV, ""},
        {r + "/a/upup/x", EXDEV, ""},
        {r + "/a/../../x", EXDEV, ""},
        {outside.path() + "/x", EXDEV, ""},
        {r, EXDEV, ""},
        {r + "/loop/x", ELOOP, ""},
        {r + "/file/x", ENOTDIR, ""},
        {r + "/none/x", ENOENT, ""},
    };
    for (const auto& c : cases) {
        files::Fd folder;
        // A nonzero return must leave `folder` empty; a zero return must leave it open on the
        // found folder.
        EXPECT_EQ(files::open_parent_beneath(r, c.path, folder), c.err) << c.path;
        if (c.err) {
            EXPECT_FALSE(folder) << c.path;
            continue;
        }
        struct stat got{}, want{};
        ASSERT_EQ(::fstat(folder.fd, &got), 0) << c.path;
        ASSERT_EQ(::stat((r + "/" + c.folder).c_str(), &want), 0) << c.path;
        // Comparing inodes checks that the same folder was reached, however the path was spelled.
        EXPECT_EQ(got.st_ino, want.st_ino) << c.path;
    }
}

TEST(FilesBeneath, RemoveAllAtTakesTheTreeAndNothingALinkInItLeadsTo) {
    test::TempDir root, outside;
    const std::string r = root.path();
    test::write_file(outside / "theirs/kept", "theirs");
    test::write_file(r + "/tree/a/b/file", "ours");
    test::write_file(r + "/tree/top", "ours");
    ASSERT_EQ(::symlink(outside.path().c_str(), (r + "/tree/a/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "theirs").c_str(), (r + "/tree/theirs").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (r + "/link").c_str()), 0);
    files::Fd at(::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    // `tree` holds links to outside folders. Removing it must unlink those links rather than
    // descend into what they point to.
    EXPECT_EQ(files::remove_all_at(at.fd, "tree"), 0);
    // The link to `outside` is itself removed, and its target left alone.
    EXPECT_EQ(files::remove_all_at(at.fd, "link"), 0);  // the link itself
    // A missing name is not an error.
    EXPECT_EQ(files::remove_all_at(at.fd, "none"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(r));
    // The outside file survives every removal above, so no link was followed.
    EXPECT_EQ(test::read_file(outside / "theirs/kept"), "theirs");
}

TEST(FilesBeneath, CopyAtomicCopiesTheBytesAtTheModeAndRefusesALink) {
    test::TempDir dir;
    // 3 << 20 is 3,145,728 bytes; the trailing "end\n" shows whether the copy reached the last
    // bytes.
    const std::string big(3 << 20, 'x');
    test::write_file(dir / "from", big + "end\n", 0644);
    test::write_file(dir / "to", "old", 0644);
    // The copy gets mode 0600 though the source is 0644, and the named temp is gone afterwards.
    ASSERT_TRUE(files::copy_atomic(dir / "from", dir / "to", 0600, dir / ".to.tmp"));
    EXPECT_EQ(test::read_file(dir / "to"), big + "end\n");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / ".to.tmp"));

    ASSERT_EQ(::symlink((dir / "from").c_str(), (dir / "link").c_str()), 0);
    // A link as the source fails with ELOOP, and the earlier copy in `to` is left as it was.
    auto r = files::copy_atomic(dir / "link", dir / "to");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "link" + ": " + os_error(ELOOP));
    EXPECT_EQ(test::read_file(dir / "to"), big + "end\n");
}
