#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

TEST(FilesBeneath, FollowsTheFoldersOnlyWhileTheyStayBelowTheRoot) {
    test::TempDir root, outside;
    const std::string r = root.path();
    std::filesystem::create_directories(r + "/a/b");
    test::write_file(r + "/file", "x");
    auto link = [&](const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), (r + "/" + at).c_str()), 0) << at;
    };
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
        EXPECT_EQ(files::open_parent_beneath(r, c.path, folder), c.err) << c.path;
        if (c.err) {
            EXPECT_FALSE(folder) << c.path;
            continue;
        }
        struct stat got{}, want{};
        ASSERT_EQ(::fstat(folder.fd, &got), 0) << c.path;
        ASSERT_EQ(::stat((r + "/" + c.folder).c_str(), &want), 0) << c.path;
        EXPECT_EQ(got.st_ino, want.st_ino) << c.path;
    }
}
