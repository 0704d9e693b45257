// labels: unit threads
// Start-up of the desktop app without a display: PATH, the state database,
// the `qm` link, and the failure to build the shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "core/base/process.hpp"
#include "core/base/sqlite.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
namespace fs = std::filesystem;

TEST(StartupPath, SixEntriesBeforeTheInheritedPath) {
    // path_value puts six fixed entries first, the first two under the given home, then the
    // inherited PATH.
    const std::string six_home =
        "/h/.local/bin:/h/.cargo/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
    const std::string six_none =
        "/.local/bin:/.cargo/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
    EXPECT_EQ(startup::path_value("/h", std::string("/usr/bin:/bin")), six_home + ":/usr/bin:/bin");
    // An unset or empty inherited PATH adds no trailing colon, leaving just the six entries.
    EXPECT_EQ(startup::path_value("/h", std::nullopt), six_home);
    EXPECT_EQ(startup::path_value("/h", std::string("")), six_home);
    // An empty home leaves the home entries rooted at /, as in /.local/bin.
    EXPECT_EQ(startup::path_value("", std::string("/bin")), six_none + ":/bin");
}

TEST(StartupPath, HomeCountsOnlyWhenAbsoluteUtf8) {
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> want;
    };
    // Only an absolute HOME that is valid UTF-8 is taken; unset, empty, relative and one ending in
    // byte 0xff, which UTF-8 never uses, all give nullopt.
    const Case cases[] = {
        {"/home/u", "/home/u"}, {std::nullopt, std::nullopt}, {"", std::nullopt},
        {"relative/home", std::nullopt}, {"/bad\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        if (c.home)
            env.set("HOME", *c.home);
        else
            env.unset("HOME");
        EXPECT_EQ(startup::home(), c.want) << c.home.value_or("(unset)");
    }
    test::ScopedEnv env;
    // A relative HOME is treated as no home, so set_path starts PATH with /.local/bin; the first
    // 13 characters, "/.local/bin:/", show it.
    env.set("HOME", "relative");
    env.set("PATH", "/usr/bin");
    startup::set_path();
    EXPECT_EQ(std::string(std::getenv("PATH")).substr(0, 13), "/.local/bin:/");
}

namespace {

struct LinkRun {
    std::string err;
};

// Runs the link step with a program inside `bundle` and HOME `home`.
std::string link(const std::optional<std::string>& program, const std::optional<std::string>& home) {
    // Captures what link_qm writes to its error stream in memory: open_memstream grows buf as
    // needed, fclose flushes and sets len, and the buffer is then copied out and freed.
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    startup::link_qm(program, home, err);
    std::fclose(err);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Returns the link's stored target text as written, without resolving it; a missing path or a
// non-link gives the marker text.
std::string read_link(const std::string& p) {
    std::error_code ec;
    auto t = fs::read_symlink(p, ec);
    return ec ? std::string("(not a link)") : t.string();
}

// A bundle layout in a temporary folder, with the program under Contents/MacOS and the qm tool
// under Contents/Resources, plus a separate home where the link is expected at .local/bin/qm.
struct Bundle {
    test::TempDir dir{"qmb"};
    test::TempDir home{"qmh"};
    std::string program() const { return dir / "quiltmark.app/Contents/MacOS/quiltmark"; }
    std::string tool() const { return dir / "quiltmark.app/Contents/Resources/qm"; }
    std::string link() const { return home.path() + "/.local/bin/qm"; }
    // Both files are written executable before any link step runs; the program is an empty file,
    // since only its path is used.
    Bundle() {
        test::write_file(program(), "", 0755);
        test::write_file(tool(), "#!/bin/sh\n", 0755);
    }
};

}  // namespace

// With no .local/bin yet, link_qm makes the folders and a link holding the tool's path, and prints
// nothing.
TEST(StartupLink, MadeWhenMissing) {
    Bundle b;
    EXPECT_EQ(link(b.program(), b.home.path()), "");
    EXPECT_EQ(read_link(b.link()), b.tool());
}

TEST(StartupLink, KeptWhenItAlreadyPointsAtTheTool) {
    Bundle b;
    fs::create_directories(b.home / ".local/bin");
    // Same components, written differently: still the tool, so left alone.
    std::string spelled = b.dir.path() + "//quiltmark.app/./Contents/Resources/qm";
    // Extra slashes and a . segment name the same tool, so the existing link counts as correct.
    fs::create_symlink(spelled, b.link());
    struct stat before{};
    ASSERT_EQ(lstat(b.link().c_str(), &before), 0);
    EXPECT_EQ(link(b.program(), b.home.path()), "");
    struct stat after{};
    ASSERT_EQ(lstat(b.link().c_str(), &after), 0);
    EXPECT_EQ(read_link(b.link()), spelled);
    // An unchanged inode shows the link was neither removed nor recreated.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Any link whose text is not the tool's absolute path is replaced: one to another file, a relative
// one that resolves to the tool, and one whose target is gone.
TEST(StartupLink, ReplacedWhenItPointsElsewhere) {
    struct Case {
        const char* what;
        std::function<void(const Bundle&)> make;
    };
    const Case cases[] = {
        {"link to another file", [](const Bundle& b) { fs::create_symlink("/usr/bin/true", b.link()); }},
        {"relative link to the tool", [](const Bundle& b) {
             fs::create_symlink(fs::relative(b.tool(), b.home / ".local/bin"), b.link());
         }},
        {"dangling link", [](const Bundle& b) { fs::create_symlink(b.home / "gone", b.link()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bundle b;
        fs::create_directories(b.home / ".local/bin");
        c.make(b);
        EXPECT_EQ(link(b.program(), b.home.path()), "");
        EXPECT_EQ(read_link(b.link()), b.tool());
        // Nothing is left beside it.
        size_t entries = 0;
        // Counts every entry in .local/bin, since each has a non-empty filename, so any extra file
        // beside the link would show as a second entry.
        for (auto& e : fs::directory_iterator(b.home / ".local/bin")) entries += e.path().filename() != "";
        EXPECT_EQ(entries, 1u);
    }
}

TEST(StartupLink, AUsersOwnFileOrFolderStaysAndIsReported) {
    // A script of the user's own at that name, or a folder: the app has not
    // been asked to install anything yet, so neither is touched.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        Bundle b;
        const std::string mine = "#!/bin/sh\necho mine\n";
        if (folder) fs::create_directories(b.home / ".local/bin/qm/inside");
        else test::write_file(b.link(), mine, 0755);
        struct stat before{};
        ASSERT_EQ(lstat(b.link().c_str(), &before), 0);
        // The message names the path that is not a link and the tool this app would link, ending
        // in a newline.
        EXPECT_EQ(link(b.program(), b.home.path()),
                  "quiltmark: " + b.link() + " is not a link; left as is (this app's qm is " + b.tool() + ")\n");
        struct stat after{};
        ASSERT_EQ(lstat(b.link().c_str(), &after), 0);
        // The same inode and mode show the file or folder was neither replaced nor given new
        // permissions.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        if (folder) EXPECT_TRUE(fs::is_directory(b.home / ".local/bin/qm/inside"));
        else EXPECT_EQ(test::read_file(b.link()), mine);
        // The folder still holds one entry, the user's own.
        EXPECT_EQ(std::distance(fs::directory_iterator(b.home / ".local/bin"), fs::directory_iterator()), 1);
    }
}

TEST(StartupLink, BinFolderThatCannotBeMadeIsReported) {
    Bundle b;
    // .local is a plain file, so .local/bin cannot be created; the link step reports the skip with
    // the system's error text.
    test::write_file(b.home / ".local", "a file where the folder should be");
    EXPECT_EQ(link(b.program(), b.home.path()), "quiltmark: skip qm symlink (Not a directory (os error 20))\n");
}

// Without a bundle layout, qm is looked for in the same folder as the program.
TEST(StartupLink, ToolBesideAProgramOutsideABundle) {
    test::TempDir dir{"qmb"}, home{"qmh"};
    test::write_file(dir / "bin/quiltmark", "", 0755);
    test::write_file(dir / "bin/qm", "", 0755);
    EXPECT_EQ(link(dir / "bin/quiltmark", home.path()), "");
    EXPECT_EQ(read_link(home / ".local/bin/qm"), dir / "bin/qm");
}

TEST(StartupLink, SilentlySkippedWithoutToolProgramOrHome) {
    Bundle b;
    fs::remove(b.tool());
    // With no usable tool, nothing is linked and no .local folder is made.
    fs::create_directories(b.tool());  // a folder named qm is no tool
    EXPECT_EQ(link(b.program(), b.home.path()), "");
    EXPECT_FALSE(fs::exists(b.home / ".local"));

    Bundle c;
    // No program path, a bare program name with no folder, or no home each skip the link silently.
    EXPECT_EQ(link(std::nullopt, c.home.path()), "");
    EXPECT_EQ(link(std::string("quiltmark"), c.home.path()), "");
    EXPECT_EQ(link(c.program(), std::nullopt), "");
    EXPECT_FALSE(fs::exists(c.home / ".local"));
}

TEST(StartupThreads, NamedThreadWithItsOwnStack) {
    std::string name;
    size_t stack = 0;
    auto r = startup::on_thread(
        "quiltmark-reaper", startup::config_stack,
        [&] {
            // 16 bytes fit the longest thread name Linux keeps plus its terminator.
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        },
        false);
    ASSERT_TRUE(r) << r.error();
    // The name reads back cut to 15 characters, the Linux limit, so the 16-character
    // quiltmark-reaper becomes quiltmark-reape.
    EXPECT_EQ(name, "quiltmark-reape");
    // The system may round the stack up, so only a lower bound is checked.
    EXPECT_GE(stack, startup::config_stack);
}

TEST(StartupThreads, AnExceptionEndsOnlyItsThread) {
    bool before = false;
    auto r = startup::on_thread(
        "qm-throws", 0,
        [&] {
            before = true;
            throw std::runtime_error("boom");
        },
        false);
    // A throwing body still gives a successful result: the exception ends only its own thread, and
    // the test process goes on.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(before);
}

namespace {

struct Launch {
    // -1 stands for a run that could not start or gave no exit code.
    int code = -1;
    std::string out;
};

// Runs a copy of the app placed in a bundle of our own, with no display
// (or one named where no server answers).
Launch launch(const std::string& program, const std::string& home,
              std::optional<std::string> display = std::nullopt) {
    auto c = proc::cmd(program, {});
    // HOME and a short PATH are set, DISPLAY only when a test names one, and WAYLAND_DISPLAY and
    // QUILTMARK_IDLE_REAP_SECS are given as nullopt.
    c.env = {{"HOME", home}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt},
             {"QUILTMARK_IDLE_REAP_SECS", std::nullopt}, {"PATH", "/usr/bin:/bin"}};
    auto r = proc::run(c);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // Standard output and error are joined into one text for searching.
    return {r ? r->code.value_or(-1) : -1, r ? r->out + r->err : ""};
}

// Copies the built program into a fresh bundle layout with a stub qm tool, so the run links to
// this copy's tool, not to the build tree's.
std::string copy_app(const test::TempDir& dir) {
    std::string program = dir / "quiltmark.app/Contents/MacOS/quiltmark";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(std::string(QM_BUNDLE_DIR) + "/Contents/MacOS/quiltmark", program);
    test::write_file(dir / "quiltmark.app/Contents/Resources/qm", "#!/bin/sh\n", 0755);
    return program;
}

}  // namespace

TEST(StartupProgram, PreparesEverythingThenFailsToBuildTheShellWithoutDisplay) {
    test::TempDir dir{"qmb"}, home{"qmh"};
    std::string program = copy_app(dir);

    Launch l = launch(program, home.path());
    // A run with no display must exit nonzero.
    EXPECT_NE(l.code, 0);
    // Said as what is missing and how to run it, not as a failed build.
    EXPECT_NE(l.out.find("quiltmark: no display answers (DISPLAY is not set): run quiltmark in a desktop session, "
                         "or set DISPLAY to a running X server (for example DISPLAY=:0)\n"),
              std::string::npos)
        << l.out;
    EXPECT_EQ(l.out.find("building the application"), std::string::npos) << l.out;

    // Every schema version is recorded.
    auto conn = db::Conn::open(home / "Library/Application Support/quiltmark/state.db");
    ASSERT_TRUE(conn);
    auto st = conn->prepare("SELECT group_concat(version, ',') FROM (SELECT version FROM schema_version ORDER BY version)");
    ASSERT_TRUE(st && *st->step());
    // group_concat over the ordered versions gives one comma list: versions 1 through 12, each
    // recorded once.
    EXPECT_EQ(*st->text(0), "1,2,3,4,5,6,7,8,9,10,11,12");

    EXPECT_EQ(read_link(home / ".local/bin/qm"), dir / "quiltmark.app/Contents/Resources/qm");

    // A second start keeps the link and the data as they are.
    Launch again = launch(program, home.path(), ":4093");
    EXPECT_NE(again.code, 0);
    EXPECT_EQ(again.out.find("symlink"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("quiltmark: no display answers at DISPLAY=:4093: run quiltmark in a desktop session, "
                             "or set DISPLAY to a running X server (for example DISPLAY=:0)\n"),
              std::string::npos)
        << again.out;
}

// Each case spoils the data folder or the database before launch; start-up must stop with the
// matching message and never reach building the application.
TEST(StartupProgram, DatabaseFailuresStopStartUp) {
    struct Case {
        const char* what;
        std::function<void(const std::string& home)> make;
        std::string want;
    };
    const Case cases[] = {
        {"data folder cannot be made",
         [](const std::string& home) { test::write_file(home + "/Library", "not a folder"); },
         "quiltmark: failed to initialize state.db: create app data dir: Not a directory (os error 20)"},
        {"state.db cannot be opened",
         [](const std::string& home) {
             // A folder at the database path cannot be opened as a database file.
             fs::create_directories(home + "/Library/Application Support/quiltmark/state.db");
         },
         "quiltmark: failed to initialize state.db: open state.db: "},
        {"state.db is no database",
         [](const std::string& home) {
             // 4096 bytes of text are not a database.
             test::write_file(home + "/Library/Application Support/quiltmark/state.db",
                              std::string(4096, 'x'));
         },
         "quiltmark: failed to initialize state.db: open state.db: "},
        {"state.db cannot be migrated",
         [](const std::string& home) {
             // A view where the first migration indexes a table.
             std::string dir = home + "/Library/Application Support/quiltmark";
             fs::create_directories(dir);
             auto conn = db::Conn::open(dir + "/state.db");
             ASSERT_TRUE(conn);
             ASSERT_TRUE(conn->exec("CREATE VIEW runs AS SELECT 1 AS workspace_id, 1 AS status"));
         },
         "quiltmark: failed to initialize state.db: migrate state.db: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir{"qmb"}, home{"qmh"};
        std::string program = copy_app(dir);
        c.make(home.path());
        Launch l = launch(program, home.path());
        EXPECT_NE(l.code, 0);
        // The open and migrate messages are matched only up to their prefix, so whatever detail
        // follows may vary.
        EXPECT_NE(l.out.find(c.want), std::string::npos) << l.out;
        EXPECT_EQ(l.out.find("building the application"), std::string::npos) << l.out;
    }
}

TEST(StartupInstance, OneAppPerUserAndTheSecondLearnsWhichProcessRuns) {
    test::TempDir dir;
    auto first = startup::claim_instance(dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->ours());
    // The lock file holds the holder's process id and a newline.
    EXPECT_EQ(test::read_file(dir / startup::instance_lock), std::to_string(::getpid()) + "\n");

    // A second claim, even from the same process, finds the lock taken.
    auto second = startup::claim_instance(dir.path());
    ASSERT_TRUE(second) << second.error();
    // A taken lock is not an error: the claim succeeds, and other carries the running process's
    // id.
    EXPECT_FALSE(second->ours());
    EXPECT_EQ(second->other, ::getpid());

    // Released with its holder: the next start is the app again.
    first->lock.reset();
    auto third = startup::claim_instance(dir.path());
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->ours());
}
