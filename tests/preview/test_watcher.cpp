// The poll over a real overlay file, with a real child process as the
// request's owner; the platform side is a recorder.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "companions/preview/watcher.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::preview;

namespace {

struct Poll : ::testing::Test {
    test::TempDir dir;
    std::string file = dir / "overlay";
    std::string picture = dir / "pic.png";
    pid_t owner = -1;

    Watcher w{file, {}, {}, {}};
    x11::Rect terminal{10, 20, 1000, 640};
    TermSize answer{100, 40};
    std::vector<TermSize> asked;  // the `last` each size query got
    std::vector<std::pair<Placement, TermSize>> shown;
    int hides = 0;
    WatcherOps ops{
        [this] { return terminal; },
        [this](TermSize last) {
            asked.push_back(last);
            return answer;
        },
        [this](const Placement& p, TermSize t) { shown.emplace_back(p, t); },
        [this] { ++hides; },
    };

    void SetUp() override {
        test::write_file(picture, "not looked at here");
        owner = fork();
        if (owner == 0) {
            execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void TearDown() override { end_owner(); }
    void end_owner() {
        if (owner > 0) {
            kill(owner, SIGKILL);
            waitpid(owner, nullptr, 0);  // a zombie would still count as running
            owner = -1;
        }
    }
    std::string request(int col, pid_t pid) {
        return picture + "\n" + std::to_string(col) + "\n2\n80x30\n" + std::to_string(pid) + "\n";
    }
    // Written by rename, as a writer that replaces the file whole does.
    void write(const std::string& text) {
        test::write_file(file + ".tmp", text);
        ASSERT_EQ(std::rename((file + ".tmp").c_str(), file.c_str()), 0);
    }
};

TEST_F(Poll, ShowsOnceForEachChangeOfTheText) {
    poll(w, ops);  // no file yet: the same empty text as at the start
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(hides, 0);

    write(request(10, owner));
    poll(w, ops);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, (Placement{picture, 10, 2, 80, 30, owner}));
    EXPECT_EQ(shown[0].second, answer);
    EXPECT_EQ(asked, (std::vector<TermSize>{{0, 0}}));
    EXPECT_EQ(w.placed_against, terminal);

    poll(w, ops);
    write(request(10, owner));  // the same text again
    poll(w, ops);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(hides, 0);

    // tmux stops answering: the size learnt last is asked for and kept.
    answer = {0, 0};
    write(request(11, owner));
    poll(w, ops);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(asked.back(), (TermSize{100, 40}));

    // An empty path, or no placement at all, hides.
    write("\n1\n2\n3x4\n" + std::to_string(owner));
    poll(w, ops);
    EXPECT_EQ(hides, 1);
    write("p\n1\n2\n80x\n" + std::to_string(owner));
    poll(w, ops);
    EXPECT_EQ(hides, 2);
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(Poll, OwnerGoneHidesUntilTheTextChanges) {
    write(request(10, owner));
    poll(w, ops);
    ASSERT_EQ(shown.size(), 1u);

    end_owner();
    poll(w, ops);
    EXPECT_EQ(hides, 1);
    EXPECT_TRUE(w.placed_against.is_zero());
    poll(w, ops);  // still gone: hidden again, never shown
    EXPECT_EQ(shown.size(), 1u);

    // A new request from a live owner shows again.
    write(request(12, getpid()));
    poll(w, ops);
    EXPECT_EQ(shown.size(), 2u);

    // A request whose owner is gone before it is first seen never shows.
    Watcher fresh{file, {}, {}, {}};
    write(request(13, 1));
    poll(fresh, ops);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(fresh.last, request(13, 1));
}

TEST_F(Poll, MovedTerminalHidesUntilTheTextChanges) {
    write(request(10, owner));
    poll(w, ops);
    ASSERT_EQ(shown.size(), 1u);

    terminal.x += 5;  // moved
    poll(w, ops);
    EXPECT_EQ(hides, 1);
    poll(w, ops);
    write(request(10, owner));  // rewriting the same text does not bring it back
    poll(w, ops);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(hides, 1);

    write(request(14, owner));
    poll(w, ops);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(w.placed_against, terminal);

    terminal.height -= 1;  // resized
    poll(w, ops);
    EXPECT_EQ(hides, 2);

    // Shown while no terminal window exists: nothing to compare against, so
    // no hide follows from the window list.
    terminal = {};
    write(request(15, owner));
    poll(w, ops);
    poll(w, ops);
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(hides, 2);
}

}  // namespace
