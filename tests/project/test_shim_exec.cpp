/*
 * Runs the built shim as a real process, named "tmux" as through a link, with stdin from /dev/null
 * and stderr captured to a file. It checks what the shim hands to the program named by
 * QM_TMUX_SHIM_REAL. The recorder fixture writes its pid, argument zero, working folder, a marker
 * variable and each argument to the file in QM_RECORD. So a test sees both the rewritten arguments
 * and that the shim replaced itself. A real program that cannot start must yield one "tmux:" line
 * and exit 127.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testenv.hpp"

using namespace qm;

// Passed to posix_spawn so the shim inherits the variables ScopedEnv set in this process.
extern char** environ;

namespace {

// The shim as it sits in the built bundle's resources.
const std::string shim_program = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/qm-tmux";
const std::string recorder = std::string(QM_TEST_FIXTURES) + "/bin/tmux-recorder";

// pid stays -1 if spawning failed, and status stays -1 if the child was never waited on. exit_code
// maps anything but a normal exit to -1.
struct Run {
    pid_t pid = -1;
    int status = -1;
    std::string err;
};

// Starts the shim itself (argument zero "tmux", as through the link in front
// of tmux) in `cwd`, with our environment, and waits for it.
Run run_shim(const std::vector<std::string>& args, const test::TempDir& scratch, const std::string& cwd = "/") {
    // argv points into argv_s's strings, so argv_s must outlive the spawn call. The list ends with
    // a null pointer, as exec requires.
    std::vector<std::string> argv_s{"tmux"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string err_path = scratch / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin from /dev/null keeps the child from reading the test's input. stderr goes to a file
    // truncated on each run, so err holds only this run's output.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sets the child's working folder without changing the test process's own.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    Run r;
    int rc = posix_spawn(&r.pid, shim_program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    // On a spawn failure the Run comes back with pid -1 and status -1, which exit_code reads as
    // -1.
    if (rc != 0) return r;
    ::waitpid(r.pid, &r.status, 0);
    r.err = test::read_file(err_path);
    return r;
}

int exit_code(const Run& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

class ShimExec : public ::testing::Test {
protected:
    // QM_TMUX_SHIM_REAL is cleared so each test names the real program itself. TMUX and TMUX_PANE
    // place the shim inside pane %7, so targetless pane commands get rewritten.
    void SetUp() override {
        env.unset("QM_TMUX_SHIM_REAL");
        env.set("TMUX", "/tmp/tmux-0/quiltmark,99,0");
        env.set("TMUX_PANE", "%7");
        env.set("QM_RECORD", record);
    }
    std::string recorded() { return test::read_file(record); }
    test::TempDir dir;
    test::ScopedEnv env;
    std::string record = dir / "record";
};

}  // namespace

TEST_F(ShimExec, ReplacesItselfWithTheRealProgramAndTheDecidedArguments) {
    env.set("QM_TMUX_SHIM_REAL", recorder);
    env.set("QM_MARK", "inherited");
    // The recorder shows arg0 as the path given in the variable and the working folder the shim
    // started in. QM_MARK shows the environment passed on, and -t %7 sits right after display.
    auto r = run_shim({"display", "-p", "#{pane_id}"}, dir, dir.path());
    EXPECT_EQ(exit_code(r), 0) << r.err;
    // Same pid: the shim exec'd, it did not fork a child.
    EXPECT_EQ(recorded(), "pid=" + std::to_string(r.pid) + "\narg0=" + recorder + "\npwd=" + dir.path() +
                              "\nmark=inherited\narg=display\narg=-t\narg=%7\narg=-p\narg=#{pane_id}\n");
}

// Without TMUX_PANE nothing is rewritten, and the raw byte and the empty argument reach the real
// program as they were.
TEST_F(ShimExec, PassesArgumentsThroughUnchangedOutsideTmux) {
    env.set("QM_TMUX_SHIM_REAL", recorder);
    env.unset("TMUX_PANE");
    auto r = run_shim({"send-keys", std::string("\xff", 1), ""}, dir);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_NE(recorded().find("arg=send-keys\narg=\xff\narg=\n"), std::string::npos) << recorded();
}

// Each unstartable real program gives exit 127 and one line: "tmux: ", the name as given, and the
// system error with its number. A byte that is not UTF-8 is shown replaced in that line, and a
// bare name is searched on PATH.
TEST_F(ShimExec, MissingRealProgramIsTheErrorLineAndStatus127) {
    struct Case {
        std::string real, line;
    };
    const Case cases[] = {
        {"/nonexistent/tmux", "tmux: /nonexistent/tmux: No such file or directory (os error 2)\n"},
        {"/nonexistent/t\xffx", "tmux: /nonexistent/t\xEF\xBF\xBDx: No such file or directory (os error 2)\n"},
        {"qm-no-such-tmux-here", "tmux: qm-no-such-tmux-here: No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        env.set("QM_TMUX_SHIM_REAL", c.real);
        auto r = run_shim({"display"}, dir);
        EXPECT_EQ(exit_code(r), 127) << c.real;
        EXPECT_EQ(r.err, c.line);
    }
    // Not executable: the system's own error.
    test::write_file(dir / "plain/tmux", "", 0644);
    env.set("QM_TMUX_SHIM_REAL", dir / "plain/tmux");
    auto r = run_shim({}, dir);
    EXPECT_EQ(exit_code(r), 127);
    EXPECT_EQ(r.err, "tmux: " + dir / "plain/tmux" + ": Permission denied (os error 13)\n");
}

TEST_F(ShimExec, NeverExecutesItselfFoundOnPath) {
    // ~/.local/bin/tmux is a link to the shim and comes first on PATH.
    std::filesystem::create_directories(dir / "local/bin");
    std::filesystem::create_directories(dir / "real/bin");
    std::filesystem::create_symlink(shim_program, dir / "local/bin/tmux");
    std::filesystem::create_symlink(recorder, dir / "real/bin/tmux");

    // A bare "tmux" is looked up on PATH, where the first hit is a link back to the shim. That hit
    // is passed over and the recorder in real/bin runs, still in the shim's own process, as the
    // pid line shows.
    env.set("QM_TMUX_SHIM_REAL", "tmux");
    env.set("PATH", dir / "local/bin" + ":" + dir / "real/bin");
    auto r = run_shim({"kill-pane"}, dir);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_EQ(recorded().substr(0, recorded().find('\n')), "pid=" + std::to_string(r.pid));
    EXPECT_NE(recorded().find("arg=kill-pane\narg=-t\narg=%7\n"), std::string::npos);

    // Only the shim itself on PATH, or named directly: nothing to run.
    env.set("PATH", dir / "local/bin");
    r = run_shim({"kill-pane"}, dir);
    EXPECT_EQ(exit_code(r), 127);
    EXPECT_EQ(r.err, "tmux: tmux: No such file or directory (os error 2)\n");

    env.set("QM_TMUX_SHIM_REAL", dir / "local/bin/tmux");
    r = run_shim({"kill-pane"}, dir);
    EXPECT_EQ(exit_code(r), 127);
    EXPECT_EQ(r.err, "tmux: " + dir / "local/bin/tmux" + ": No such file or directory (os error 2)\n");
}

// A file with no "#!" line, named by path or found on PATH, is run by sh. $0 is its path, and the
// arguments include the inserted target.
TEST_F(ShimExec, ProgramWithoutAnInterpreterLineRunsUnderSh) {
    // What execvp does with a file the kernel cannot start, found by path or on PATH.
    test::write_file(dir / "bin/tmux", "echo \"arg0=$0 args=$*\" > \"$QM_RECORD\"\n", 0755);
    env.set("QM_TMUX_SHIM_REAL", dir / "bin/tmux");
    auto r = run_shim({"display", "-p", "x"}, dir);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_EQ(recorded(), "arg0=" + dir / "bin/tmux" + " args=display -t %7 -p x\n");

    env.set("QM_TMUX_SHIM_REAL", "tmux");
    env.set("PATH", dir / "bin");
    r = run_shim({"new-window"}, dir);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_EQ(recorded(), "arg0=" + dir / "bin/tmux" + " args=new-window\n");
}
