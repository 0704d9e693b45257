// The companion apps: copied from the bundle's Helpers (verified with codesign
// on macOS, checked by the executable's bytes here), built from a checkout
// with the compiler and codesign found on PATH (fakes that log their
// arguments), and the notify build's staleness.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <utime.h>

#include "core/base/host.hpp"
#include "core/install/apps.hpp"
#include "core/install/model.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
using namespace qm::install::helpers;
namespace fs = std::filesystem;

namespace {

const std::string fixtures = std::string(QM_TEST_FIXTURES) + "/bin";
const std::string bundle = QM_BUNDLE_DIR;

// A temp folder with a PATH of fakes: codesign and the compiler, found by name.
struct Tools {
    test::TempDir dir{"qma"};
    test::ScopedEnv env;
    std::string log() const { return test::read_file(dir / "log"); }
    explicit Tools(bool with_codesign = true) {
        fs::create_directories(dir / "bin");
        // The fakes found by name in bin/ are links into the fixtures folder, which also holds
        // full-disk-cp for the test that fills the disk.
        if (with_codesign) fs::create_symlink(fixtures + "/fake-codesign", dir / "bin/codesign");
        // The compiler's fake is linked under companion_compiler's own name, because the code
        // under test finds the compiler on PATH by that name.
        fs::create_symlink(fixtures + "/fake-cxx", dir / ("bin/" + std::string(companion_compiler)));
        // The log starts empty, so log() reads "" when no fake ran, and every later line is one
        // fake call: the program's name and then its arguments.
        test::write_file(dir / "log", "");
        // Setting the variables through env lets each test later set or unset the fakes' error
        // variables on the same ScopedEnv, as BuildFailures does.
        env.set("QM_FAKE_LOG", dir / "log");
        // The fakes come first on PATH; /usr/bin:/bin still follow so real tools such as cp stay
        // reachable.
        env.set("PATH", dir / "bin" + ":/usr/bin:/bin");
    }
};

// A checkout: <root>/scripts is the source folder, <root>/app/icons the icon.
struct Checkout {
    test::TempDir root{"qmc"};
    // The icon sits outside this folder, at source()/../app/icons/icon.icns, as the missing-icon
    // error in BuildFailures spells it.
    std::string source() const { return root / "scripts"; }
    // The checkout holds the least a build needs: the icon, a one-line source per app, and three
    // sounds whose contents are their own names, so a copied sound can be told apart from the
    // others.
    Checkout() {
        test::write_file(root / "app/icons/icon.icns", "icns");
        test::write_file(root / "scripts/notify/QuiltmarkNotify.cpp", "int main() {}\n");
        test::write_file(root / "scripts/notify/QuiltmarkPill.cpp", "int main() {}\n");
        for (const char* s : {"QmInput", "QmDone", "QmNag"})
            test::write_file(root / ("scripts/notify/sounds/" + std::string(s) + ".aiff"), s);
    }
};

// Both the access and modification times are set to t. An ASSERT in a void helper returns only
// from the helper, so the calling test goes on after a failed utime.
void set_mtime(const std::string& path, time_t t) {
    struct utimbuf b{t, t};
    ASSERT_EQ(::utime(path.c_str(), &b), 0) << path;
}

}  // namespace

// Going by the cases, a full name matches only in its exact case, with or without ".app", while
// the short part ("NOTIFY", "Pill") matches in any case; an unknown or empty name finds no spec.
TEST(Apps, ByName) {
    struct Case {
        std::string name;
        std::optional<std::string_view> want;
    };
    std::vector<Case> cases = {
        {"QuiltmarkNotify", "QuiltmarkNotify"}, {"QuiltmarkNotify.app", "QuiltmarkNotify"},
        {"NOTIFY", "QuiltmarkNotify"},          {"quiltmarknotify", std::nullopt},
        {"QuiltmarkPill.app", "QuiltmarkPill"}, {"Pill", "QuiltmarkPill"},
        {"QuiltmarkPreview", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = by_name(c.name);
        // Both sides are compared as optionals, so a missing spec and a wrong spec each show as a
        // mismatch.
        EXPECT_EQ(s ? std::optional<std::string_view>(s->name) : std::nullopt, c.want) << c.name;
    }
    EXPECT_EQ(notify_spec.bundle_id, "com.quiltmark.agentnotify");
    EXPECT_EQ(pill_spec.target, "arm64-apple-macos14.0");
}

TEST(Apps, CopiesTheBundlesPrebuiltApp) {
    Tools tools;
    test::TempDir home;
    std::string apps = home / "Library/Application Support/quiltmark";
    // The build tree's bundle is a release bundle: Contents/Helpers holds the apps.
    auto placed = install_app(notify_spec, bundle + "/Contents/Resources/scripts", apps);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, apps + "/QuiltmarkNotify.app");
    struct stat st{};
    ASSERT_EQ(::stat((*placed + "/Contents/MacOS/QuiltmarkNotify").c_str(), &st), 0);
    // 0100 is the owner's execute bit, so the copied executable can be run by the installing user.
    EXPECT_TRUE(st.st_mode & 0100);
    EXPECT_EQ(test::read_file(*placed + "/Contents/Info.plist"), notify_spec.info_plist);
    EXPECT_EQ(test::read_file(*placed + "/Contents/Resources/icon.icns").substr(0, 4), "icns");
    // On macOS the copy is checked once with codesign --verify --strict on the placed app;
    // elsewhere codesign never runs and the log stays empty.
    EXPECT_EQ(tools.log(), host::is_macos ? "codesign --verify --strict " + *placed + "\n" : "");
    // A second copy replaces the first wholly.
    test::write_file(*placed + "/stray", "x");
    ASSERT_TRUE(install_app(notify_spec, bundle + "/Contents/Resources/scripts", apps));
    // The stray file is gone after the second install, so install replaces the app folder rather
    // than merging into it.
    EXPECT_FALSE(fs::exists(*placed + "/stray"));

    // copy_app is given a Helpers folder that does not exist, and its error names the app path it
    // looked for.
    auto none = copy_app(pill_spec, home / "nowhere", apps);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no " + (home / "nowhere") + "/QuiltmarkPill.app in this bundle");
}

TEST(Apps, ACopyThatFailsItsCheckIsRefused) {
    if constexpr (host::is_macos) {
        // Without the fake, the only codesign on PATH is the system's, and it refuses the one-byte
        // unsigned executable planted below.
        Tools tools(false);
        test::TempDir home;
        test::write_file(home / "Helpers/QuiltmarkPill.app/Contents/MacOS/QuiltmarkPill", "x", 0755);
        auto r = copy_app(pill_spec, home / "Helpers", home / "apps");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("codesign --verify: ")) << r.error();
        return;
    }
    // No code signing here: the copy's executable must be a regular file
    // with the prebuilt one's bytes, and a refused copy does not stay.
    struct Case {
        const char* name;
        // setup lays out the Helpers folder for one case and may plant a fake tool in that case's
        // Tools bin/.
        std::function<void(const std::string& helpers, Tools&)> setup;
        std::string error;  // after "copy check failed: <home>/"
    };
    const std::string exe = "QuiltmarkPill.app/Contents/MacOS/QuiltmarkPill";
    std::vector<Case> cases = {
        {"the bytes change on the way",
         [&](const std::string& helpers, Tools& t) {
             test::write_file(helpers + "/" + exe, "the pill\n", 0755);
             // The fake cp runs /bin/cp and then appends "torn" to the copy's executable, taking
             // its third argument as the destination app. The bytes then differ, and the check
             // names the copy under apps/.
             test::write_file(t.dir / "bin/cp", "#!/bin/sh\n/bin/cp \"$@\" && echo torn >> \"$3/Contents/MacOS/QuiltmarkPill\"\n",
                              0755);
         },
         "apps/" + exe + " is not a copy of "},
        {"the executable is a link",
         [&](const std::string& helpers, Tools&) {
             test::write_file(helpers + "/elsewhere", "the pill\n", 0755);
             fs::create_directories(helpers + "/QuiltmarkPill.app/Contents/MacOS");
             // The executable is a symlink to a real file. The check wants a regular file and
             // names the Helpers source, so nothing is copied from a link.
             fs::create_symlink(helpers + "/elsewhere", helpers + "/" + exe);
         },
         "Helpers/" + exe + " is not a regular file"},
        {"no executable",
         [&](const std::string& helpers, Tools&) {
             // The app folder exists but holds no executable, and this gives the same error as the
             // link.
             test::write_file(helpers + "/QuiltmarkPill.app/Contents/Info.plist", "x");
         },
         "Helpers/" + exe + " is not a regular file"},
    };
    for (const auto& c : cases) {
        // A fresh Tools and home per case keep a planted cp from reaching the next case.
        Tools tools;
        test::TempDir home;
        c.setup(home / "Helpers", tools);
        auto r = copy_app(pill_spec, home / "Helpers", home / "apps");
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with("copy check failed: " + home.path() + "/" + c.error)) << r.error();
        // A refused copy is removed, so no app is left under apps/.
        EXPECT_FALSE(fs::exists(home / "apps/QuiltmarkPill.app")) << c.name;
    }
}

TEST(Apps, BuildsFromACheckout) {
    Tools tools;
    Checkout co;
    test::TempDir home;
    std::string apps = home / "apps";
    // The checkout has no prebuilt app, so install_app takes the build path; the compiler line in
    // the log shows it.
    auto r = install_app(notify_spec, co.source(), apps);
    ASSERT_TRUE(r) << r.error();
    std::string app = apps + "/QuiltmarkNotify.app";
    EXPECT_EQ(*r, app);
    EXPECT_EQ(test::read_file(app + "/Contents/Info.plist"), notify_spec.info_plist);
    EXPECT_EQ(test::read_file(app + "/Contents/Resources/icon.icns"), "icns");
    // Each sound is copied into Resources unchanged, since QmNag.aiff still holds "QmNag".
    EXPECT_EQ(test::read_file(app + "/Contents/Resources/QmNag.aiff"), "QmNag");
    EXPECT_TRUE(fs::exists(app + "/Contents/MacOS/QuiltmarkNotify"));
    std::string args;
    // The expected compiler line is rebuilt from compile_args with the same source folder and
    // output path. The test checks that the compiler got exactly those arguments without pinning
    // the flags themselves.
    for (const auto& a : compile_args(notify_spec, co.source() + "/notify", app + "/Contents/MacOS/QuiltmarkNotify"))
        args += " " + a;
    // Signed ad hoc on macOS; there is no code signing on Linux.
    std::string sign = "codesign --force --sign - --identifier com.quiltmark.agentnotify " + app + "\n";
    // The compiler runs first, then on macOS the app is signed ad hoc with the spec's bundle id;
    // on Linux the compiler's line is the whole log.
    EXPECT_EQ(tools.log(), std::string(companion_compiler) + args + "\n" + (host::is_macos ? sign : ""));

    // The pill has no sounds.
    ASSERT_TRUE(build_app(pill_spec, co.source(), apps));
    // Building the pill copies no sounds.
    EXPECT_FALSE(fs::exists(apps + "/QuiltmarkPill.app/Contents/Resources/QmNag.aiff"));
    EXPECT_EQ(test::read_file(apps + "/QuiltmarkPill.app/Contents/Info.plist"), pill_spec.info_plist);
}

TEST(Apps, BuildFailures) {
    // One Tools serves every block, so the log and the error variables carry over between blocks
    // unless reset.
    Tools tools;
    {
        Checkout co;
        fs::remove(co.root / "scripts/notify/sounds/QmDone.aiff");
        // The log is cleared so that the empty-log check below shows the missing sound was
        // reported before any compile.
        test::write_file(tools.dir / "log", "");
        auto r = build_app(notify_spec, co.source(), co.root / "apps");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "missing " + co.source() + "/notify/sounds/QmDone.aiff — run cmake --build " +
                                 QM_BUILD_DIR + " --target notify_sounds");
        EXPECT_EQ(tools.log(), "");  // before the compiler ran
    }
    {
        Checkout co;
        fs::remove(co.root / "app/icons/icon.icns");
        auto r = build_app(pill_spec, co.source(), co.root / "apps");
        ASSERT_FALSE(r);
        // The icon path is reported as source()/../app/icons/icon.icns, unresolved.
        EXPECT_EQ(r.error(), "missing icon at " + co.source() + "/../app/icons/icon.icns");
    }
    {
        Checkout co;
        // The fake compiler fails with this stderr. The error trims the surrounding spaces and
        // newline, so "  error: no such module\n" becomes "error: no such module".
        tools.env.set("QM_FAKE_CXX_ERR", "  error: no such module\n");
        auto r = build_app(pill_spec, co.source(), co.root / "apps");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string(companion_compiler) + " failed: error: no such module");
        // Unsetting the compiler's error lets the next build compile, so only codesign can fail
        // it.
        tools.env.unset("QM_FAKE_CXX_ERR");
        tools.env.set("QM_FAKE_CODESIGN_ERR", "not signed");
        r = build_app(pill_spec, co.source(), co.root / "apps");
        if (host::is_macos) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "codesign failed: not signed");
        } else {
            // On Linux the codesign error variable has no effect, because codesign is not run.
            EXPECT_TRUE(r) << r.error();  // codesign is never run
        }
    }
    // run with a program that cannot be started fails with an error that begins with the label it
    // was given.
    auto r = run({"/nonexistent/tool"}, "tool");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("tool: ")) << r.error();
}

// The notify build is stale when its executable is missing or any input is newer than it; the
// inputs are QuiltmarkNotify.cpp and the .aiff files in sounds/.
TEST(Apps, NotifyStale) {
    Checkout co;
    std::string apps = co.root / "apps";
    // With no executable yet, the build counts as stale.
    EXPECT_TRUE(notify_stale(apps, co.source()));  // nothing built
    std::string exe = apps + "/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify";
    test::write_file(exe, "x", 0755);
    std::vector<std::string> inputs = {co.source() + "/notify/QuiltmarkNotify.cpp"};
    for (const char* s : {"QmInput", "QmDone", "QmNag"})
        inputs.push_back(co.source() + "/notify/sounds/" + s + ".aiff");
    for (const auto& in : inputs) set_mtime(in, 1000);
    // With the inputs at 1000 and the executable at 2000, nothing is newer, so the build is not
    // stale.
    set_mtime(exe, 2000);
    EXPECT_FALSE(notify_stale(apps, co.source()));
    set_mtime(inputs[2], 3000);  // one touched sound
    EXPECT_TRUE(notify_stale(apps, co.source()));
    set_mtime(inputs[2], 1000);
    test::write_file(co.source() + "/notify/sounds/Loud.AIFF", "x");  // not an input: extension compared exactly
    set_mtime(co.source() + "/notify/sounds/Loud.AIFF", 3000);
    test::write_file(co.source() + "/notify/QuiltmarkPill.cpp", "x");  // the pill's source is not an input
    set_mtime(co.source() + "/notify/QuiltmarkPill.cpp", 3000);
    // Both newer files (3000) are ignored, so the build is still not stale.
    EXPECT_FALSE(notify_stale(apps, co.source()));
    set_mtime(inputs[0], 3000);
    // The notify source at 3000 is newer than the executable at 2000, so the build is stale.
    EXPECT_TRUE(notify_stale(apps, co.source()));
}

TEST(Apps, ACopyOrBuildThatFailsHalfWayLeavesNothing) {
    struct Case {
        const char* name;
        // place runs one copy or build path into apps and returns its result, so one loop can
        // check each half-way failure.
        std::function<Result<std::string>(Tools&, const Checkout&, const std::string& apps)> place;
        std::string error;  // its start
    };
    std::vector<Case> cases = {
        {"the disk fills during the copy",
         [](Tools& t, const Checkout&, const std::string& apps) {
             // full-disk-cp stands in for cp. The copy step reports it as "ditto failed:" followed
             // by cp's own message.
             fs::create_symlink(fixtures + "/full-disk-cp", t.dir / "bin/cp");
             return install_app(notify_spec, bundle + "/Contents/Resources/scripts", apps);
         },
         "ditto failed: cp: error writing '"},
        {"a sound is missing",
         [](Tools&, const Checkout& co, const std::string& apps) {
             // One sound is missing, so the build fails at its check of the inputs.
             fs::remove(co.root / "scripts/notify/sounds/QmNag.aiff");
             return build_app(notify_spec, co.source(), apps);
         },
         "missing "},
        {"the compiler fails",
         [](Tools& t, const Checkout& co, const std::string& apps) {
             t.env.set("QM_FAKE_CXX_ERR", "error: no such module");
             return build_app(notify_spec, co.source(), apps);
         },
         std::string(companion_compiler) + " failed: error: no such module"},
    };
    for (const auto& c : cases) {
        Tools tools;
        Checkout co;
        std::string apps = co.root / "apps";
        auto r = c.place(tools, co, apps);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        // Whatever step failed, no half-made QuiltmarkNotify.app stays behind.
        EXPECT_FALSE(fs::exists(apps + "/QuiltmarkNotify.app")) << c.name;
    }
}
