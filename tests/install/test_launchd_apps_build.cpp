// labels: slow
// Build from source for real: the installer's source folder as the build lays
// it out (the one-file sources of both companion apps, the chimes and the
// icon it made), compiled by this host's C++ compiler in one call each.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/base/host.hpp"
#include "core/install/apps.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install::helpers;
namespace fs = std::filesystem;

TEST(AppsBuild, BothAppsCompileFromTheSourcesTheBuildLaidOut) {
    const std::string source = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/scripts";
    test::TempDir bin{"qmbb"};
    test::ScopedEnv env;
    if constexpr (host::is_macos)
        fs::create_symlink(std::string(QM_TEST_FIXTURES) + "/bin/fake-codesign", bin / "codesign");
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    env.set("QM_FAKE_LOG", bin / "log");

    test::TempDir apps{"qmba"};
    for (const auto* spec : {&notify_spec, &pill_spec}) {
        auto app = build_app(*spec, source, apps.path());
        ASSERT_TRUE(app) << app.error();
        std::string exe = executable(*app);
        struct stat st{};
        ASSERT_EQ(::stat(exe.c_str(), &st), 0) << exe;
        EXPECT_TRUE(st.st_mode & 0100);
        EXPECT_EQ(test::read_file(exe).substr(0, 4), "\x7f" "ELF");
        EXPECT_EQ(test::read_file(*app + "/Contents/Resources/icon.icns").substr(0, 4), "icns");
    }
    EXPECT_EQ(test::read_file(apps / "QuiltmarkNotify.app/Contents/Resources/QmDone.aiff").substr(0, 4), "FORM");
}
