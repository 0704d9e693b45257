// labels: git
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/project/preflight.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::project::preflight;
namespace fs = std::filesystem;

namespace {

// A project with one commit under a temp HOME, and a fake gh first on PATH
// that can add a local bare repository as origin and push to it.
class CreateRemote : public ::testing::Test {
protected:
    // Order matters: the bare repo must exist before the fake gh can push to it. The preflight on
    // ~/proj runs last, under the temp HOME and the narrowed PATH, leaving one commit and no
    // origin. The kit points at a missing folder, so the kit step installs nothing.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(bin);
        test::set_git_env(env, home, root.path());
        env.set("QUILTMARK_STANDARDS_DIR", root / "no-kit");
        fs::create_symlink(std::string(QM_TEST_FIXTURES) + "/bin/fake-gh", bin + "/gh");
        env.set("PATH", bin + ":/usr/bin:/bin");
        env.set("FAKE_GH_LOG", gh_log);
        env.set("FAKE_GH_BARE", bare);
        env.set("FAKE_GH_MODE", "push");
        int code = 0;
        test::sh("git init -q --bare '" + bare + "'", &code);
        ASSERT_EQ(code, 0);
        auto r = run_preflight({std::string("~/proj"), "Proj", std::nullopt});
        ASSERT_TRUE(r.needs_remote);
    }
    // Takes plain stdout with trailing newlines dropped and is used to compare commit ids.
    std::string git_out(const std::string& line) {
        std::string out = test::sh(line);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    test::TempDir root;
    test::ScopedEnv env;
    std::string home = root / "home";
    std::string proj = root / "home/proj";
    std::string bin = root / "bin";
    std::string bare = root / "bare.git";
    std::string gh_log = root / "gh.log";
};

}  // namespace

TEST_F(CreateRemote, CreatesPrivateRepositoryPushesAndAnswersOrigin) {
    // The cwd is trimmed and tilde-expanded. The repository name comes from the given name, so "My
    // Project!!" becomes "my-project". false asks for a private repository.
    auto url = create_project_remote_inner({" ~/proj ", "My Project!!", false});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, bare);
    // The fake gh logs one argument per line, so this is the exact gh command line.
    EXPECT_EQ(test::read_file(gh_log), "repo\ncreate\nmy-project\n--source\n.\n--remote\norigin\n--push\n--private\n");
    // The bare repo's main equals the project's HEAD, showing the push happened.
    EXPECT_EQ(git_out("git --git-dir='" + bare + "' rev-parse main"), git_out("git -C '" + proj + "' rev-parse HEAD"));

    // The next preflight sees the origin and no longer offers a remote.
    auto r = run_preflight({proj, "Proj", std::nullopt});
    EXPECT_FALSE(r.needs_remote);
    EXPECT_EQ(r.remote_url, bare);
    EXPECT_EQ(r.steps.back().detail, "origin → " + bare);

    // A second attempt fails before gh runs.
    fs::remove(gh_log);
    auto again = create_project_remote_inner({proj, "x", true});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "origin already exists (" + bare + ")");
    EXPECT_FALSE(fs::exists(gh_log));
}

TEST_F(CreateRemote, PublicRepositoryAndAnswerFromGhOutput) {
    // In print mode the fake gh adds no origin and prints a URL, which becomes the answer. true
    // asks for a public repository.
    env.set("FAKE_GH_MODE", "print");
    env.set("FAKE_GH_URL", "https://github.com/someone/proj");
    auto url = create_project_remote_inner({proj, "proj", true});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://github.com/someone/proj");
    EXPECT_EQ(test::read_file(gh_log), "repo\ncreate\nproj\n--source\n.\n--remote\norigin\n--push\n--public\n");
}

// Each failure answers a readable text. A missing or non-folder cwd is named trimmed, and an
// unborn branch has no commits. gh's own stderr is passed on, and a generic line covers gh failing
// silently.
TEST_F(CreateRemote, FailuresAreTextsThatNameTheProblem) {
    test::write_file(root / "afile", "x");
    fs::create_directories(root / "fresh");
    int code = 0;
    test::sh("git -C '" + root / "fresh" + "' init -q -b main", &code);
    ASSERT_EQ(code, 0);
    struct Case {
        std::string cwd, mode, want;
    };
    const Case cases[] = {
        {" /nonexistent/dir ", "push", "/nonexistent/dir is not a directory"},
        {root / "afile", "push", root / "afile" + " is not a directory"},
        {root / "fresh", "push", "repo has no commits to push"},
        {proj, "fail", "GraphQL: Name already exists on this account (createRepository)"},
        {proj, "fail-silent", "gh repo create failed"},
    };
    for (const auto& c : cases) {
        env.set("FAKE_GH_MODE", c.mode);
        auto r = create_project_remote_inner({c.cwd, "r", false});
        ASSERT_FALSE(r) << c.cwd;
        EXPECT_EQ(r.error(), c.want);
    }

    // No gh anywhere on PATH (git still is).
    fs::create_directories(root / "git-only");
    fs::create_symlink("/usr/bin/git", root / "git-only/git");
    env.set("PATH", root / "git-only");
    auto r = create_project_remote_inner({proj, "r", false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "gh repo create: No such file or directory (os error 2) (is the GitHub CLI installed?)");
}
