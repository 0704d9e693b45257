/*
 * Tests for the process runner. `run` must report a program that cannot start as an error rather
 * than an exit code, and refuse NUL bytes in any text passed to the C interfaces. It must drain
 * large stdout and stderr together, feed input bytes and survive a child that stops reading, and
 * start children with null stdin, exact environment overrides and default signal dispositions. It
 * must not leak pipes between calls in flight. `spawn_detached` must report start failures without
 * leaking descriptors, and a timeout must kill a child even when a grandchild keeps the output
 * pipe open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {
proc::Cmd sh(const std::string& line) { return proc::cmd("/bin/sh", {"-c", line}); }
// Splits on '\n'; any text after the last newline is dropped.
std::vector<std::string> test_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t a = 0, b;
    while ((b = s.find('\n', a)) != std::string::npos) {
        out.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return out;
}
}  // namespace

TEST(Process, ProgramThatCannotStartIsAnErrorNotAnExitCode) {
    // A missing absolute path gives ENOENT as the error. There is no exit code at all, so no
    // shell-style 127.
    auto r = proc::run(proc::cmd("/nonexistent/prog", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    // A bare name with no match anywhere must also fail to start.
    auto by_name = proc::run(proc::cmd("qm-no-such-program-anywhere", {}));
    ASSERT_FALSE(by_name);
}

TEST(Process, ANulByteIsRefusedNotCut) {
    // The C interfaces would end each of these texts at the NUL.
    const std::string nul("a\0b", 3);
    struct Case {
        proc::Cmd cmd;
        std::string error;
    };
    proc::Cmd in_arg = proc::cmd("/bin/echo", {"ok", nul});
    proc::Cmd in_cwd = proc::cmd("/bin/true", {});
    in_cwd.cwd = "/tmp/" + nul;
    proc::Cmd in_env = proc::cmd("/bin/true", {});
    in_env.env.emplace_back("QM_X", nul);
    proc::Cmd in_program = proc::cmd("/bin/true" + nul, {});
    // `run` and `spawn_detached` refuse with the same text, which shows the NUL as `\0`.
    for (const auto& c : std::vector<Case>{{in_arg, "an argument holds a NUL byte: a\\0b"},
                                           {in_cwd, "the folder holds a NUL byte: /tmp/a\\0b"},
                                           {in_env, "the environment holds a NUL byte: QM_X=a\\0b"},
                                           {in_program, "the program holds a NUL byte: /bin/truea\\0b"}}) {
        auto r = proc::run(c.cmd);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(proc::spawn_detached(c.cmd).error(), c.error);
    }
}

TEST(Process, ExitCodesSignalsAndOutputs) {
    struct Case {
        std::string line;
        std::optional<int> code;
        int signal;
        std::string out, err;
    } cases[] = {
        {"echo hi", 0, 0, "hi\n", ""},
        {"echo oops >&2; exit 3", 3, 0, "", "oops\n"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
        {"printf 'a\\0b'", 0, 0, std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        auto r = proc::run(sh(c.line));
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->code, c.code) << c.line;
        EXPECT_EQ(r->signal, c.signal) << c.line;
        EXPECT_EQ(r->out, c.out) << c.line;
        EXPECT_EQ(r->err, c.err) << c.line;
        EXPECT_EQ(r->ok(), c.code == 0) << c.line;
    }
}

TEST(Process, BigStdoutAndStderrTogetherDoNotDeadlock) {
    // A mebibyte per write is far more than a pipe buffer holds. Reading one stream to its end
    // before the other would leave the child blocked on the unread one.
    auto r = proc::run(sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 2u * 1048576u);
    EXPECT_EQ(r->err.size(), 1048576u);
}

TEST(Process, InputBytesReachTheChildAndAnEarlyExitIsReportedNotFatal) {
    auto c = proc::cmd("/bin/cat", {});
    c.input = proc::Input::bytes;
    c.input_bytes = "line one\nline two";
    auto r = proc::run(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "line one\nline two");
    EXPECT_FALSE(r->input_error);

    // No SIGPIPE disposition set up here: the runner itself must survive.
    auto early = sh("exit 0");
    early.input = proc::Input::bytes;
    // The shell exits without reading 1 MiB of input, so the write fails with EPIPE. The run still
    // returns with the child's exit status and the failure in `input_error`.
    early.input_bytes.assign(1 << 20, 'x');
    auto e = proc::run(early);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->ok());
    ASSERT_TRUE(e->input_error);
    EXPECT_NE(e->input_error->find("Broken pipe"), std::string::npos);
}

TEST(Process, NullStdinByDefault) {
    // With stdin on null input by default, `cat` ends at once instead of waiting.
    auto r = proc::run(sh("cat; echo done"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "done\n");
}

TEST(Process, EnvironmentOverridesAndRemovalsAndCwd) {
    test::ScopedEnv env;
    env.set("QM_TEST_KEEP", "kept");
    env.set("QM_TEST_DROP", "dropped");
    test::TempDir dir;
    auto c = sh("echo \"$QM_TEST_KEEP|${QM_TEST_DROP-unset}|$QM_TEST_NEW|$(pwd)\"");
    // A `nullopt` value removes an inherited variable; a value sets or adds one.
    c.env = {{"QM_TEST_DROP", std::nullopt}, {"QM_TEST_NEW", "new"}};
    c.cwd = dir.path();
    auto r = proc::run(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "kept|unset|new|" + dir.path() + "\n");
}

TEST(Process, EachVariableReachesTheChildOnceAndTheLastOverrideWins) {
    test::ScopedEnv env;
    env.set("QM_TEST_X", "inherited");
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::string>>> overrides;
        std::vector<std::string> want;
    } cases[] = {
        {{{"QM_TEST_X", std::nullopt}, {"QM_TEST_X", "again"}}, {"QM_TEST_X=again"}},
        {{{"QM_TEST_X", "a"}, {"QM_TEST_X", std::nullopt}}, {}},
        {{{"QM_TEST_X", "a"}, {"QM_TEST_X", "b"}}, {"QM_TEST_X=b"}},
        {{{"QM_TEST_Y", "a"}, {"QM_TEST_Y", std::nullopt}, {"QM_TEST_Y", "c"}}, {"QM_TEST_X=inherited", "QM_TEST_Y=c"}},
    };
    for (const auto& c : cases) {
        auto cmd = proc::cmd("/usr/bin/env", {});
        cmd.env = c.overrides;
        auto r = proc::run(cmd);
        ASSERT_TRUE(r && r->ok());
        std::vector<std::string> seen;
        for (const auto& line : test_lines(r->out))
            if (line.starts_with("QM_TEST_")) seen.push_back(line);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.want) << c.want.size();
    }
}

TEST(Process, ChildrenHoldNoDescriptorsOfOtherCallsInFlight) {
    // While one call waits on a slow child, another child is started; it must
    // not inherit the first call's pipes, or the first call would never see EOF.
    std::set<std::string> before;  // pipes this process already had (from whoever started it)
    // Each descriptor's link target is recorded, for example "pipe:[...]", so pipes that were
    // already open are not counted as leaks.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec) before.insert(target.string());
    }
    // The slow child holds its call open until the listing is done.
    test::TempDir gate;
    // On another thread, the slow call marks "started", then holds its pipes open until "go"
    // exists.
    auto slow = std::async(std::launch::async, [&] {
        return proc::run(sh(": > " + gate / "started" + "; while [ ! -e " + gate / "go" +
                            " ]; do sleep 0.01; done; echo slow"));
    });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(gate / "started"); }));
    // `/proc/self` here is the `ls` child's own view, so it lists what the child inherited.
    auto listing = proc::run(proc::cmd("/bin/ls", {"-l", "/proc/self/fd"}));
    ASSERT_TRUE(listing);
    for (const auto& line : test_lines(listing->out)) {
        auto arrow = line.find(" -> pipe:");
        if (arrow == std::string::npos) continue;
        // The fd number is the word just before " -> ", and `substr(arrow + 4)` is the
        // "pipe:[...]" target.
        auto fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
        if (before.count(line.substr(arrow + 4))) continue;
        // Only descriptors 0 to 2, the child's own standard streams, may be new pipes.
        EXPECT_LE(fd, 2) << "leaked pipe: " << line;
    }
    test::write_file(gate / "go", "");
    auto r = slow.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "slow\n");
}

TEST(Process, ChildrenGetDefaultSignalDispositions) {
    // The parent ignores SIGPIPE, so the child shows whether that disposition was reset.
    proc::ignore_sigpipe();
    // SigIgn in /proc/self/status is the mask of ignored signals: SIGPIPE must not be in it.
    auto r = proc::run(proc::cmd("/bin/grep", {"SigIgn", "/proc/self/status"}));
    ASSERT_TRUE(r);
    // SigIgn is hexadecimal, and bit SIGPIPE - 1 stands for SIGPIPE; with SIGPIPE being 13, that
    // is bit 12.
    auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Process, DetachedChildRunsOnAndReportsStartFailures) {
    test::TempDir dir;
    auto c = sh("sleep 0.1; echo ran > " + dir / "flag");
    ASSERT_TRUE(proc::spawn_detached(c));
    EXPECT_TRUE(test::eventually([&] { return test::read_file(dir / "flag") == "ran\n"; }));
    EXPECT_EQ(test::read_file(dir / "flag"), "ran\n");
    // Each way of not starting reports why, and leaves no descriptor behind.
    auto open_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_fds();
    proc::Cmd in_missing_folder = proc::cmd("/bin/true", {});
    in_missing_folder.cwd = dir / "no-such-folder";
    struct Case {
        proc::Cmd cmd;
        std::string error;
    };
    for (const auto& start : std::vector<Case>{
             {proc::cmd("/nonexistent/prog", {}), "No such file or directory (os error 2)"},
             {in_missing_folder, "No such file or directory (os error 2)"},
             {proc::cmd(dir.path(), {}), "Permission denied (os error 13)"},
             {proc::cmd("/bin/true", {}), ""}}) {
        auto r = proc::spawn_detached(start.cmd);
        EXPECT_EQ(r ? std::string() : r.error().text(), start.error) << start.cmd.program;
    }
    // No failed or successful start leaves a descriptor open.
    EXPECT_EQ(open_fds(), before);
}

TEST(Process, AChildPastItsTimeoutIsKilled) {
    using namespace std::chrono_literals;
    // Also when a grandchild keeps the output pipe open.
    for (const char* line : {"sleep 60", "sleep 60 & wait"}) {
        auto c = qm::proc::cmd("/bin/sh", {"-c", line});
        c.timeout = 200ms;
        auto out = qm::proc::run(c);
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->timed_out) << line;
        EXPECT_FALSE(out->ok());
    }
    auto c = qm::proc::cmd("/bin/sh", {"-c", "echo hi"});
    // A timeout the command never reaches leaves `timed_out` false and the output whole.
    c.timeout = 30s;
    auto out = qm::proc::run(c);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->out, "hi\n");
}
