#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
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
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = files::read_file(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fifo + ": Invalid argument (os error 22)");
    r = files::read_file(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir.path() + ": Is a directory (os error 21)");

    test::write_file(dir / "real", "text", 0600);
    std::filesystem::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(files::read_optional(dir / "link"), "text");
    r = files::read_file(dir / "link", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "link" + ": Too many levels of symbolic links (os error 40)");

    // A limit admits a file of exactly that length and refuses a longer one.
    EXPECT_EQ(files::read_optional(dir / "real", true, 4), "text");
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
    test::write_file(dir / "private", "1700000000 %1 asking\n", 0600);
    std::filesystem::create_symlink(dir / "private", dir / "state/queue");
    ASSERT_EQ(::mkfifo((dir / "state/mute").c_str(), 0600), 0);
    EXPECT_EQ(queue::read_log(), "");
    EXPECT_EQ(queue::state_file("mute"), std::nullopt);
    ::alarm(0);
}
