#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>

#include "companions/pill/watch.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::pill;

namespace {
// Waits for the watch's descriptor and drains it; false when nothing came.
bool changed(StateWatch& w) {
    bool any = false;
    test::eventually(
        [&] {
            pollfd p{w.fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) any = w.drain() || any;
            return any;
        },
        std::chrono::seconds(2));
    // Whatever else the same change produced.
    pollfd p{w.fd(), POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) w.drain();
    return any;
}
uint64_t inode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
}  // namespace

TEST(PillWatch, NoFolderNoWatch) {
    StateWatch w("/nonexistent/qm-attention");
    EXPECT_EQ(w.fd(), -1);
    EXPECT_FALSE(w.drain());
}

TEST(PillWatch, FollowsTheQueueThroughAppendsRenamesAndRemoval) {
    test::TempDir dir{"qmw"};
    std::string queue = dir / "queue";
    StateWatch w(dir.path());
    ASSERT_GE(w.fd(), 0);
    EXPECT_EQ(w.queue_inode(), 0u);

    // A new entry in the folder arms the queue watch.
    test::write_file(queue, "a\n");
    EXPECT_TRUE(changed(w));
    EXPECT_EQ(w.queue_inode(), inode(queue));

    // An append to the file itself.
    test::sh("echo b >> '" + queue + "'");
    EXPECT_TRUE(changed(w));

    // Replaced by a rename: the watch moves to the new file.
    test::write_file(dir / "queue.new", "c\n");
    EXPECT_TRUE(changed(w));
    ASSERT_EQ(std::rename((dir / "queue.new").c_str(), queue.c_str()), 0);
    EXPECT_TRUE(changed(w));
    EXPECT_EQ(w.queue_inode(), inode(queue));
    test::sh("echo d >> '" + queue + "'");
    EXPECT_TRUE(changed(w));

    std::remove(queue.c_str());
    EXPECT_TRUE(changed(w));
    EXPECT_EQ(w.queue_inode(), 0u);
}

TEST(PillWatch, WritesToOtherFilesAreNotChanges) {
    test::TempDir dir{"qmw"};
    test::write_file(dir / "other", "a\n");
    StateWatch w(dir.path());
    test::sh("echo b >> '" + dir / "other" + "'");
    EXPECT_FALSE(changed(w));
}
