// labels: slow
// Build from source for real: the one-file sources the build made of both
// companion apps, compiled by this host's C++ compiler in one call each (a
// fake codesign stands in: there is none here).
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/install/apps.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install::helpers;
namespace fs = std::filesystem;

TEST(AppsBuild, BothAppsCompileFromTheCheckout) {
    const fs::path repo = fs::path(QM_TEST_FIXTURES).parent_path().parent_path();
    // A source folder as the installer sees it: the repository's sources, the
    // one-file sources from the bundle, and the icon and chimes the build made.
    test::TempDir co{"qmb"};
    for (const char* d : {"core", "platform", "companions"}) fs::create_directory_symlink(repo / d, co / d);
    fs::create_directories(co / "resources/scripts");
    fs::create_directory_symlink(repo / "resources/scripts/dotfiles", co / "resources/scripts/dotfiles");
    fs::create_directories(co / "resources/scripts/notify/sounds");
    for (const char* app : {"QuiltmarkNotify.cpp", "QuiltmarkPill.cpp"})
        fs::copy_file(std::string(QM_BUNDLE_DIR) + "/Contents/Resources/scripts/notify/" + app,
                      co / ("resources/scripts/notify/" + std::string(app)));
    std::string made = std::string(QM_BUNDLE_DIR) + "/Contents/Helpers/QuiltmarkNotify.app/Contents/Resources/";
    for (const char* s : {"QmInput", "QmDone", "QmNag"})
        fs::copy_file(made + s + ".aiff", co / ("resources/scripts/notify/sounds/" + std::string(s) + ".aiff"));
    test::write_file(co / "resources/app/icons/icon.icns", "icns");

    test::TempDir bin{"qmbb"};
    fs::create_symlink(std::string(QM_TEST_FIXTURES) + "/bin/fake-codesign", bin / "codesign");
    test::ScopedEnv env;
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    env.set("QM_FAKE_LOG", bin / "log");

    for (const auto* spec : {&notify_spec, &pill_spec}) {
        auto app = build_app(*spec, co / "resources/scripts", co / "apps");
        ASSERT_TRUE(app) << app.error();
        std::string exe = *app + "/Contents/MacOS/" + std::string(spec->name);
        struct stat st{};
        ASSERT_EQ(::stat(exe.c_str(), &st), 0) << exe;
        EXPECT_TRUE(st.st_mode & 0100);
        EXPECT_EQ(test::read_file(exe).substr(0, 4), "\x7f" "ELF");
    }
}
