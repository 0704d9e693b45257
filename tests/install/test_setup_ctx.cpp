/*
 * Tests how the install code reads its settings from the process: the HOME check, the context
 * built from environment variables and their defaults, the PATH search in which, entry reading
 * that stops at a final symlink, the home from the user database, and finding the shipped tool and
 * scripts from the running executable. Each test changes variables only through a ScopedEnv, which
 * puts them back when it ends. The last test copies this test binary into an app-style folder tree
 * and reruns it with a filter that runs only the probe test, which writes its findings to a file
 * for the parent to compare.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "core/base/process.hpp"
#include "core/install/launchd.hpp"
#include "core/install/setup_ctx.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using install::io::Entry;
namespace fs = std::filesystem;

namespace {
// Relative path that a source folder must hold: from_env rejects a QM_INSTALL_SOURCE without it,
// and the bundle test places it under Resources/scripts.
const char* fragment = "dotfiles/claude-settings-fragment.json";
}

TEST(SetupCtx, HomeMustBeAnAbsoluteFolder) {
    // Trailing slashes are trimmed, so "/Users/ann///" gives "/Users/ann" and "//" is expected to
    // give the empty string, while a lone "/" is rejected, as are relative, tilde, empty and unset
    // values.
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> want;
        // Only the invalid UTF-8 case overrides this default, so the UTF-8 check is separate from
        // the absolute-path check.
        std::string_view error = "HOME is not set to an absolute path";
    } cases[] = {
        {"/Users/ann", "/Users/ann"},
        {"/Users/ann///", "/Users/ann"},
        {"//", ""},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"Users/ann", std::nullopt},
        {"~/x", std::nullopt},
        {std::nullopt, std::nullopt},
        {"/Users/\xff", std::nullopt, "HOME is not valid UTF-8"},
    };
    test::ScopedEnv env;
    for (const auto& c : cases) {
        // An absent home unsets HOME, which is a different case from setting it to the empty
        // string.
        if (c.home) env.set("HOME", *c.home);
        else env.unset("HOME");
        auto h = install::io::home();
        if (c.want) {
            ASSERT_TRUE(h) << *c.home;
            EXPECT_EQ(*h, *c.want);
        } else {
            // value_or is needed here because the unset case has no string to dereference.
            ASSERT_FALSE(h) << c.home.value_or("(unset)");
            EXPECT_EQ(h.error(), c.error);
        }
    }
}

TEST(SetupCtx, ContextFromTheEnvironment) {
    test::TempDir dir;
    test::ScopedEnv env;
    test::write_file(dir / ("src/" + std::string(fragment)), "{}");
    // The trailing slash on HOME must be gone in c->home, as the check below expects.
    env.set("HOME", dir.path() + "/");
    env.set("SHELL", "/bin/zsh");
    env.set("QM_INSTALL_SOURCE", dir / "src");
    env.set("QM_INSTALL_APPS", "");
    env.set("QM_INSTALL_QM", "");
    // This variable picks the launchctl program, and the context keeps its value as the launchctl
    // path.
    env.set(install::launchd::program_variable, dir / "launchctl");
    env.set("PATH", "/usr/bin:/bin");
    auto c = install::io::Ctx::from_env();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->home, dir.path());
    EXPECT_EQ(c->shell, "/bin/zsh");
    EXPECT_EQ(c->source, dir / "src");
    EXPECT_EQ(c->apps, "");  // set but empty is taken as it is
    EXPECT_EQ(c->qm, "");
    EXPECT_EQ(c->launchctl, dir / "launchctl");
    EXPECT_EQ(c->path, "/usr/bin:/bin");

    // With these unset, the defaults apply: an empty shell, /Applications for apps, and
    // default_program for launchctl.
    env.unset("SHELL");
    env.unset("QM_INSTALL_APPS");
    env.unset(install::launchd::program_variable);
    env.set("QM_INSTALL_QM", dir / "no/qm");  // used unchanged when it does not exist
    c = install::io::Ctx::from_env();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->shell, "");
    EXPECT_EQ(c->apps, "/Applications");
    EXPECT_EQ(c->launchctl, install::launchd::default_program);
    EXPECT_EQ(c->qm, dir / "no/qm");

    // qm_binary canonicalizes a path that exists: it resolves the src-link symlink and the
    // "dotfiles/.." step, giving the real file under src.
    fs::create_symlink(dir / "src", dir / "src-link");
    env.set("QM_INSTALL_QM", dir / "src-link/dotfiles/../dotfiles/claude-settings-fragment.json");
    EXPECT_EQ(install::io::qm_binary(), dir / ("src/" + std::string(fragment)));  // canonical

    // The temp folder itself has no src/dotfiles fragment, so from_env must refuse it and name
    // both the variable and the missing file.
    env.set("QM_INSTALL_SOURCE", dir.path());
    c = install::io::Ctx::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "QM_INSTALL_SOURCE=" + dir.path() + " has no dotfiles/claude-settings-fragment.json");
    // Both HOME and the source are wrong now, and the HOME error is what comes back, so from_env
    // checks HOME before the source.
    env.set("HOME", "relative");
    c = install::io::Ctx::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "HOME is not set to an absolute path");
}

TEST(SetupCtx, WhichLooksThroughPathFolders) {
    test::TempDir dir;
    // Mode 0644 has no execute bit, so which passes over a/tool and takes b/tool.
    test::write_file(dir / "a/tool", "", 0644);  // not executable
    test::write_file(dir / "b/tool", "", 0755);
    // Mode 0710 is executable only for the owner, which is the running user, and that is enough.
    test::write_file(dir / "c/tool", "", 0710);
    // A directory named tool in d is skipped even though directories carry execute bits.
    fs::create_directories(dir / "d/tool");
    EXPECT_EQ(install::io::which("tool", dir / "a:" + dir / "b"), dir / "b/tool");
    EXPECT_EQ(install::io::which("tool", dir / "d:" + dir / "a:" + dir / "c"), dir / "c/tool");
    // Neither a non-executable file nor a directory counts, so the search finds nothing.
    EXPECT_EQ(install::io::which("tool", dir / "a:" + dir / "d"), std::nullopt);
    fs::create_symlink(dir / "b/tool", dir / "e-tool");
    fs::create_directories(dir / "e");
    fs::create_symlink(dir / "b/tool", dir / "e/linked");
    // A symlinked tool comes back as the link's own path, not the path it points to.
    EXPECT_EQ(install::io::which("linked", dir / "e"), dir / "e/linked");
    // An empty entry is the current folder.
    auto cwd = fs::current_path();
    fs::current_path(dir / "b");
    // The leading empty PATH entry matches in the current folder and returns the bare name "tool",
    // not an absolute path.
    EXPECT_EQ(install::io::which("tool", ":" + dir / "c"), "tool");
    // The working folder is restored so later tests are not affected; EXPECT_EQ does not abort, so
    // this line always runs.
    fs::current_path(cwd);
    // A real system folder, so the search also works outside the temp tree.
    EXPECT_TRUE(install::io::which("sh", "/bin"));
}

TEST(SetupCtx, ReadEntryDoesNotFollowTheFinalLink) {
    test::TempDir dir;
    // The explicit length keeps the bytes after the embedded NUL, so read_entry must return all
    // seven bytes.
    test::write_file(dir / "f", std::string("bytes\0x", 7), 0640);
    ::chmod((dir / "f").c_str(), 04750);
    fs::create_directories(dir / "d");
    fs::create_symlink("../nowhere", dir / "dangling");
    fs::create_symlink(dir / "f", dir / "to-file");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    EXPECT_EQ(install::io::read_entry(dir / "f"), Entry::file(std::string("bytes\0x", 7), 04750));
    EXPECT_EQ(install::io::read_entry(dir / "d"), Entry::dir());
    // The relative target comes back as written, without resolving it, even though nothing exists
    // there.
    EXPECT_EQ(install::io::read_entry(dir / "dangling"), Entry::link("../nowhere"));
    EXPECT_EQ(install::io::read_entry(dir / "to-file"), Entry::link(dir / "f"));
    EXPECT_EQ(install::io::read_entry(dir / "missing"), Entry::missing());
    // A path under a regular file counts as missing, not as an error.
    EXPECT_EQ(install::io::read_entry(dir / "f/under-a-file"), Entry::missing());
    EXPECT_EQ(install::io::read_entry(dir / "fifo"), Entry::other());
    // A regular file that cannot be read says why (root reads through modes; this one fails anyway).
    EXPECT_EQ(install::io::read_entry("/proc/self/mem"), Entry::unreadable(EIO));
    // Root reads past the mode bits, so the EACCES check runs only for other users.
    if (::geteuid() != 0) {
        ::chmod((dir / "f").c_str(), 0);
        EXPECT_EQ(install::io::read_entry(dir / "f"), Entry::unreadable(EACCES));
    }
}

// real_home ignores HOME and must still return an absolute path.
TEST(SetupCtx, RealHomeComesFromTheUserDatabase) {
    test::ScopedEnv env;
    env.set("HOME", "/elsewhere");
    auto h = install::io::real_home();
    ASSERT_TRUE(h);
    EXPECT_NE(*h, "/elsewhere");
    EXPECT_EQ(h->front(), '/');
}

// Run inside a copy of this test program (see the next test): writes what the
// copy finds to the file named by QM_TEST_PROBE.
TEST(SetupCtxProbe, Print) {
    const char* out = std::getenv("QM_TEST_PROBE");
    // Without the variable this test is a no-op, so normal runs skip it.
    if (!out) GTEST_SKIP() << "only run from a copied program";
    std::ofstream f(out);
    // Line one holds the tool path or "(none)"; line two holds the source root or the error text.
    f << install::io::qm_binary().value_or("(none)") << "\n";
    auto src = install::io::source_root();
    f << (src ? *src : "error: " + src.error()) << "\n";
}

TEST(SetupCtx, ShippedToolAndScriptsAreFoundFromTheRunningProgram) {
    test::TempDir dir;
    std::string self = fs::read_symlink("/proc/self/exe");
    // Each probe unsets both overrides so that only the program's location decides, and removes
    // any old probe file so a stale result cannot pass.
    auto probe = [&](const std::string& program) {
        test::ScopedEnv env;
        env.unset("QM_INSTALL_QM");
        env.unset("QM_INSTALL_SOURCE");
        env.set("QM_TEST_PROBE", dir / "probe.txt");
        fs::remove(dir / "probe.txt");
        // The copy runs only the probe test through the gtest filter; on failure its output or the
        // run error is shown.
        auto r = proc::run(proc::cmd(program, {"--gtest_filter=SetupCtxProbe.Print"}));
        EXPECT_TRUE(r && r->ok()) << (r ? r->out : r.error());
        return test::read_file(dir / "probe.txt");
    };
    // Layout of an app bundle: the program in MacOS, the tool and scripts in Resources.
    std::string contents = dir / "Q.app/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::copy_file(self, contents + "/MacOS/quiltmark");
    test::write_file(contents + "/Resources/qm", "#!/bin/sh\n", 0755);
    test::write_file(contents + "/Resources/scripts/" + fragment, "{}");
    // Inside the bundle, the tool is Resources/qm and the source root is Resources/scripts.
    EXPECT_EQ(probe(contents + "/MacOS/quiltmark"),
              contents + "/Resources/qm\n" + contents + "/Resources/scripts\n");

    // Without the bundle's tool, a qm beside the program; a program named qm is its own tool.
    fs::remove(contents + "/Resources/qm");
    // With Resources/qm removed, an executable qm beside the program is found instead.
    test::write_file(contents + "/MacOS/qm", "#!/bin/sh\n", 0700);
    auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
    EXPECT_EQ(first_line(probe(contents + "/MacOS/quiltmark")), contents + "/MacOS/qm");
    fs::create_directories(dir / "bin");
    // A program that is itself named qm reports its own path as the tool.
    fs::copy_file(self, dir / "bin/qm");
    EXPECT_EQ(first_line(probe(dir / "bin/qm")), dir / "bin/qm");
}
