// labels: git
// The worktree hooks against real git: where a worktree goes, what the hook
// reads back, and that every refusal leaves the repository as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using test::qm_run;
using test::sh;

namespace {

namespace fs = std::filesystem;

struct QmWorktree : ::testing::Test {
    test::TempDir root{"qmwt"};
    test::ScopedEnv env;
    std::string repo, place;

    void SetUp() override {
        // The temp root may sit behind a link (/tmp on macOS): git reports real paths.
        std::string real = fs::canonical(root.path()).string();
        test::set_git_env(env, real + "/home", real);
        fs::create_directories(real + "/home");
        repo = real + "/repo";
        place = real + "/repo.worktrees";
        int rc = 0;
        sh("git init -q " + repo + " && git -C " + repo + " commit -q --allow-empty -m init && mkdir " + repo + "/sub",
           &rc);
        ASSERT_EQ(rc, 0);
    }

    static std::string hook(const std::vector<std::pair<std::string, std::string>>& fields) {
        json::Json j = json::Json::object();
        j["session_id"] = "abc";
        j["hook_event_name"] = "WorktreeCreate";
        for (const auto& [k, v] : fields) j[k] = v;
        return json::dump(j);
    }

    std::string branches() const { return sh("git -C " + repo + " branch --format='%(refname:short)'"); }
    std::string worktrees() const { return sh("git -C " + repo + " worktree list --porcelain"); }
};

}  // namespace

TEST_F(QmWorktree, CreatePrintsOnlyThePathOfANewWorktreeOnItsBranchAndRemoveTakesItAway) {
    auto made = qm_run({"worktree", "create"}, hook({{"name", "feat-1"}, {"cwd", repo + "/sub"}}));
    ASSERT_TRUE(made.ok()) << made.err;
    std::string path = place + "/feat-1";
    EXPECT_EQ(made.out, path + "\n");
    EXPECT_EQ(sh("git -C " + path + " rev-parse --abbrev-ref HEAD"), "feat-1\n");
    EXPECT_NE(worktrees().find("worktree " + path + "\n"), std::string::npos);

    // Asked from inside a worktree, the next one still goes beside the repository.
    auto second = qm_run({"worktree", "create"}, hook({{"name", "feat-2"}, {"cwd", path}}));
    ASSERT_TRUE(second.ok()) << second.err;
    EXPECT_EQ(second.out, place + "/feat-2\n");

    for (const auto& p : {path, place + "/feat-2"}) {
        auto gone = qm_run({"worktree", "remove"}, hook({{"worktree_path", p}}));
        EXPECT_TRUE(gone.ok()) << gone.err;
        EXPECT_EQ(gone.out, "");
        EXPECT_FALSE(fs::exists(p));
    }
    EXPECT_EQ(worktrees().find("repo.worktrees"), std::string::npos);
    EXPECT_FALSE(fs::exists(place)) << "the emptied folder goes too";
}

TEST_F(QmWorktree, CreateRefusesAndCreatesNothing) {
    std::string plain = fs::path(repo).parent_path().string() + "/plain";
    fs::create_directories(plain);
    struct Case {
        std::string input;
        std::string reason;
    };
    const std::vector<Case> cases{
        {hook({{"name", "../escape"}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"name", "a/b"}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"name", "-f"}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"name", ".hidden"}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"name", "x.lock"}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"name", "two words"}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"name", ""}, {"cwd", repo}}), "not a safe worktree name"},
        {hook({{"cwd", repo}}), "has no `name`"},
        {"not json", "want the hook's JSON object"},
        {hook({{"name", "ok"}, {"cwd", plain}}), plain + " is not inside a git repository"},
        {hook({{"name", "taken"}, {"cwd", repo}}), place + "/taken already exists"},
        {hook({{"name", "old"}, {"cwd", repo}}), "a branch named 'old' already exists"},
    };
    fs::create_directories(place + "/taken");
    sh("git -C " + repo + " branch old");
    std::string before = branches();
    for (const auto& c : cases) {
        auto r = qm_run({"worktree", "create"}, c.input);
        EXPECT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.input << " -> " << r.err;
    }
    EXPECT_EQ(branches(), before);
    EXPECT_EQ(sh("ls -A " + place), "taken\n");
    EXPECT_EQ(worktrees().find("repo.worktrees"), std::string::npos);
}

TEST_F(QmWorktree, RemoveTouchesOnlyCleanWorktreesItPlaced) {
    std::string root_dir = fs::path(repo).parent_path().string();
    int rc = 0;
    sh("git -C " + repo + " worktree add -q -b elsewhere " + root_dir + "/elsewhere", &rc);
    ASSERT_EQ(rc, 0);
    auto made = qm_run({"worktree", "create"}, hook({{"name", "dirty"}, {"cwd", repo}}));
    ASSERT_TRUE(made.ok()) << made.err;
    test::write_file(place + "/dirty/new.txt", "work in progress\n");
    fs::create_directories(place + "/junk");
    fs::create_directories(place + "/dirty/inner");

    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases{
        {root_dir + "/elsewhere", "was not placed by quiltmark"},
        {repo, "is the repository itself"},
        {place + "/junk", "is not inside a git repository"},
        {place + "/dirty/inner", "is not a worktree of"},
        {place + "/dirty/../dirty/sub-that-is-not-there", "no worktree at"},
        {"repo.worktrees/dirty", "not an absolute path"},
        {place + "/dirty", "git worktree remove:"},
    };
    for (const auto& c : cases) {
        auto r = qm_run({"worktree", "remove"}, hook({{"worktree_path", c.path}}));
        EXPECT_FALSE(r.ok()) << c.path;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.path << " -> " << r.err;
    }
    EXPECT_TRUE(fs::exists(root_dir + "/elsewhere/.git"));
    EXPECT_EQ(test::read_file(place + "/dirty/new.txt"), "work in progress\n");
    EXPECT_TRUE(fs::exists(place + "/junk"));
    EXPECT_TRUE(fs::exists(repo + "/.git"));
}
