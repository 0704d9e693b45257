// labels: git
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/project/preflight.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::project::preflight;
namespace fs = std::filesystem;

namespace {

// Byte-exact text the gitignore step is expected to write into a new project. The fresh-folder
// test compares the written file to it whole, so any change to the generated text must be made
// here too.
const char* const gitignore =
    ".DS_Store\nnode_modules/\ndist/\nbuild/\ntarget/\n*.log\n.env\n.env.local\n";
// Byte-exact expected .editorconfig: LF endings, two-space indents by default, four for the rs and
// go section, and trailing whitespace kept in markdown files.
const char* const editorconfig =
    "root = true\n\n[*]\ncharset = utf-8\nend_of_line = lf\ninsert_final_newline = true\n"
    "trim_trailing_whitespace = true\nindent_style = space\nindent_size = 2\n\n[*.{rs,go}]\n"
    "indent_size = 4\n\n[*.md]\ntrim_trailing_whitespace = false\n";

// Flattens a report into one "step outcome detail" string per step, so a whole run compares as one
// ordered vector. For example, step git_init with outcome done and detail "initialized repo"
// becomes "git_init done initialized repo".
std::vector<std::string> lines(const PreflightReport& r) {
    std::vector<std::string> out;
    for (const auto& s : r.steps) out.push_back(s.step + " " + std::string(outcome_name(s.outcome)) + " " + s.detail);
    return out;
}

using Lines = std::vector<std::string>;

// Real git in temp folders: a temp HOME, git kept from looking above the temp
// root, identity from the environment, and a standards kit of our own.
class PreflightGit : public ::testing::Test {
protected:
    // home must exist before set_git_env points git at it. The kit is a folder of five templates
    // under root, chosen through the standards-dir variable. The pull-request template is written
    // 0600 and the hook 0644, so the fresh-folder test can see that the copy keeps the first mode
    // yet installs the hook executable.
    void SetUp() override {
        fs::create_directories(home);
        test::set_git_env(env, home, root.path());
        env.set("QUILTMARK_STANDARDS_DIR", kit);
        test::write_file(kit + "/templates/CLAUDE.md.template", "house rules\n");
        test::write_file(kit + "/templates/decisions/README.md", "decisions\n");
        test::write_file(kit + "/templates/decisions/template.md", "# ADR\n");
        test::write_file(kit + "/templates/pull_request_template.md", "## What\n", 0600);
        test::write_file(kit + "/templates/commit-msg", "#!/bin/sh\nexit 0\n", 0644);
    }

    // Runs a shell line in `dir` (git for set-up and checks); answers stdout trimmed.
    std::string sh(const std::string& dir, const std::string& line, int* code = nullptr) {
        // stderr is merged into the answer so a failing git line shows its message. Every trailing
        // newline is dropped so one-line outputs compare directly. When code is given, it receives
        // the shell's exit status.
        std::string out = test::sh("cd '" + dir + "' && " + line + " 2>&1", code);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    void make_repo(const std::string& dir, bool commit) {
        fs::create_directories(dir);
        int code = 0;
        // With commit, the repo gets an empty first commit on main, so HEAD resolves. Without it,
        // main is unborn, which the inner-folder and git-helper tests rely on.
        sh(dir, "git init -q -b main" + std::string(commit ? " && git commit -q --allow-empty -m first" : ""), &code);
        ASSERT_EQ(code, 0);
    }
    // Defaults to the name "Proj" and no spec folder. The values reach run_preflight in the order
    // cwd, name, spec.
    PreflightReport run(const std::string& cwd, std::optional<std::string> spec = std::nullopt,
                        const std::string& name = "Proj") {
        return run_preflight({cwd, name, std::move(spec)});
    }
    // lstat reports a link itself, not its target. The 07777 mask drops the file-type bits and
    // keeps permission, setuid, setgid and sticky bits. A failed lstat leaves st zeroed, so a
    // missing path reads as 0.
    static mode_t mode_of(const std::string& p) {
        struct stat st{};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    // root is declared first, so home and kit, built from it, are initialized after it. env is
    // destroyed before root, so the environment is restored before the temp tree goes.
    test::TempDir root;
    test::ScopedEnv env;
    std::string home = root / "home";
    std::string kit = root / "kit";
};

}  // namespace

// The cwd is trimmed and "~" is expanded to the temp HOME, giving home/code/Proj One. That folder
// does not exist, so every step does work. The name argument titles the README, but the suggested
// repository comes from the folder name: "Proj One" lowercased with the space made a hyphen is
// "proj-one".
TEST_F(PreflightGit, FreshFolderBecomesACommittedProject) {
    auto r = run("  ~/code/Proj One  ", std::string("spec"), "ignored name");
    const std::string proj = home + "/code/Proj One";
    EXPECT_EQ(r.cwd, proj);
    EXPECT_EQ(lines(r), (Lines{
                            "cwd done created directory",
                            "git_init done initialized repo",
                            "gitignore done wrote .gitignore",
                            "editorconfig done wrote .editorconfig",
                            "readme done wrote README.md",
                            "standards done installed CLAUDE.md, decisions/README.md, decisions/template.md, "
                            ".github/pull_request_template.md, .git/hooks/commit-msg",
                            "spec_folder done created " + proj + "/spec",
                            "initial_commit done committed scaffold",
                            "remote skipped no origin — awaiting confirmation",
                        }));
    // No origin exists, so the report asks for one and carries no remote URL.
    EXPECT_TRUE(r.needs_remote);
    EXPECT_EQ(r.suggested_repo, "proj-one");
    EXPECT_FALSE(r.remote_url);

    EXPECT_EQ(test::read_file(proj + "/.gitignore"), gitignore);
    EXPECT_EQ(test::read_file(proj + "/.editorconfig"), editorconfig);
    EXPECT_EQ(test::read_file(proj + "/README.md"),
              "# ignored name\n\nWhat this is, why it exists, and how to run it.\n");
    EXPECT_EQ(test::read_file(proj + "/CLAUDE.md"), "house rules\n");
    EXPECT_EQ(test::read_file(proj + "/decisions/template.md"), "# ADR\n");
    EXPECT_EQ(test::read_file(proj + "/.github/pull_request_template.md"), "## What\n");
    // The copied template keeps its 0600 mode, while the hook, written 0644 in the kit, is
    // installed as 0755.
    EXPECT_EQ(mode_of(proj + "/.github/pull_request_template.md"), 0600u);
    EXPECT_EQ(mode_of(proj + "/.git/hooks/commit-msg"), 0755u);
    EXPECT_TRUE(fs::is_directory(proj + "/spec"));

    EXPECT_EQ(sh(proj, "git symbolic-ref --short HEAD"), "main");
    EXPECT_EQ(sh(proj, "git log --format=%s"), "init: project scaffold (quiltmark)");
    // Only the scaffold is committed. The hook under .git is never tracked, and the empty spec
    // folder does not appear because git tracks files, not folders.
    EXPECT_EQ(sh(proj, "git ls-files"),
              ".editorconfig\n.github/pull_request_template.md\n.gitignore\nCLAUDE.md\nREADME.md\n"
              "decisions/README.md\ndecisions/template.md");
}

// A user edit between runs must survive. Every step reports skipped, the standards step counts the
// five kit files already in place, and the commit count stays at one.
TEST_F(PreflightGit, SecondRunSkipsEveryStepAndOverwritesNothing) {
    const std::string proj = root / "work/proj";
    run(proj, std::string("docs/spec"));
    test::write_file(proj + "/README.md", "mine\n");

    auto r = run(proj, std::string("docs/spec"));
    EXPECT_EQ(lines(r), (Lines{
                            "cwd skipped directory exists",
                            "git_init skipped already a git repo",
                            "gitignore skipped .gitignore already exists",
                            "editorconfig skipped .editorconfig already exists",
                            "readme skipped README.md already exists",
                            "standards skipped kit already present (5 files)",
                            "spec_folder skipped already exists",
                            "initial_commit skipped repo already has commits",
                            "remote skipped no origin — awaiting confirmation",
                        }));
    EXPECT_TRUE(r.needs_remote);
    EXPECT_EQ(r.suggested_repo, "proj");
    EXPECT_EQ(test::read_file(proj + "/README.md"), "mine\n");
    EXPECT_EQ(sh(proj, "git rev-list --count HEAD"), "1");
}

// The repo already has a commit and an origin. Absent files are still written, but initial_commit
// is skipped because HEAD exists. The new files therefore stay uncommitted and the log still holds
// only "first". The origin is reported instead of requested.
TEST_F(PreflightGit, ExistingRepositoryKeepsItsHistoryAndOrigin) {
    const std::string proj = root / "work/app";
    make_repo(proj, true);
    sh(proj, "git remote add origin https://example.com/o/app.git");
    test::write_file(proj + "/README.md", "existing\n");

    auto r = run(proj);
    EXPECT_EQ(lines(r), (Lines{
                            "cwd skipped directory exists",
                            "git_init skipped already a git repo",
                            "gitignore done wrote .gitignore",
                            "editorconfig done wrote .editorconfig",
                            "readme skipped README.md already exists",
                            "standards done installed CLAUDE.md, decisions/README.md, decisions/template.md, "
                            ".github/pull_request_template.md, .git/hooks/commit-msg",
                            "spec_folder skipped not configured",
                            "initial_commit skipped repo already has commits",
                            "remote skipped origin → https://example.com/o/app.git",
                        }));
    EXPECT_FALSE(r.needs_remote);
    EXPECT_EQ(r.remote_url, "https://example.com/o/app.git");
    EXPECT_EQ(r.suggested_repo, "app");
    EXPECT_EQ(test::read_file(proj + "/README.md"), "existing\n");
    EXPECT_EQ(sh(proj, "git log --format=%s"), "first");
}

// The outer repo has no commits yet still counts. The run stops after git_init, so no scaffold
// lands in either folder and no repository name is suggested. After an origin is added to the
// outer repo, the report carries its URL but still does not ask for a remote.
TEST_F(PreflightGit, FolderInsideAnotherRepositoryGetsNoScaffold) {
    const std::string outer = root / "work/outer";
    make_repo(outer, false);
    const std::string inner = outer + "/sub/inner";

    auto r = run(inner);
    EXPECT_EQ(lines(r), (Lines{"cwd done created directory", "git_init skipped inside existing repo at " + outer}));
    EXPECT_FALSE(r.remote_url);
    EXPECT_FALSE(r.needs_remote);
    EXPECT_EQ(r.suggested_repo, "");
    EXPECT_FALSE(fs::exists(inner + "/.gitignore"));
    EXPECT_FALSE(fs::exists(outer + "/.gitignore"));

    sh(outer, "git remote add origin git@example.com:o/outer.git");
    r = run(inner);
    EXPECT_EQ(lines(r)[1], "git_init skipped inside existing repo at " + outer);
    EXPECT_EQ(r.remote_url, "git@example.com:o/outer.git");
    EXPECT_FALSE(r.needs_remote);
    EXPECT_EQ(r.steps.size(), 2u);
}

// Each spelling names HOME or one of its ancestors: the tilde forms, a trailing dot, "..", the
// filesystem root, the temp root, and a link to home. Every run stops after git_init with the
// refusal, even though home is already a repository.
TEST_F(PreflightGit, RefusesHomeRootAndEverythingAboveHome) {
    make_repo(home, true);  // even a repository at home is left alone
    fs::create_symlink(home, root / "home-link");
    const std::string refusal =
        "git_init skipped refusing to initialize a repo at $HOME or above — pick a project directory";
    for (const std::string& cwd : {std::string("~"), std::string("~/"), home, home + "/.", std::string("/"),
                                  root.path(), root / "home/..", root / "home-link"}) {
        auto r = run(cwd);
        EXPECT_EQ(lines(r), (Lines{"cwd skipped directory exists", refusal})) << cwd;
        EXPECT_FALSE(r.needs_remote);
        EXPECT_FALSE(r.remote_url);
    }
    // The home folder reached through a link is still the home folder.
    env.set("HOME", root / "home-link");
    EXPECT_EQ(lines(run(home)).back(), refusal);
    EXPECT_FALSE(fs::exists(home + "/.gitignore"));
    // No .git at the temp root shows that nothing above home was initialized by the loop.
    EXPECT_FALSE(fs::exists(root / ".git"));
}

// root/al does not exist yet, so it is created and initialized. This shows the above-home check
// compares path components rather than string prefixes.
TEST_F(PreflightGit, AboveHomeComparesWholeComponents) {
    // "/…/al" is a sibling of "/…/alice", not above it.
    fs::create_directories(root / "alice");
    env.set("HOME", root / "alice");
    auto r = run(root / "al");
    ASSERT_GE(r.steps.size(), 2u);
    EXPECT_EQ(lines(r)[1], "git_init done initialized repo");
    EXPECT_EQ(r.suggested_repo, "al");
}

// In a linked worktree the hooks folder belongs to the main repo's shared git dir. So the kit
// installs four files and leaves out the hook, the main repo gets no commit-msg, and the next run
// counts four files as present.
TEST_F(PreflightGit, LinkedWorktreeGetsTheKitWithoutTheHook) {
    const std::string main_repo = root / "work/main";
    make_repo(main_repo, true);
    const std::string wt = root / "work/wt";
    int code = 0;
    sh(main_repo, "git worktree add -q -b side '" + wt + "'", &code);
    ASSERT_EQ(code, 0);

    auto r = run(wt);
    EXPECT_EQ(lines(r)[1], "git_init skipped already a git repo");
    EXPECT_EQ(lines(r)[5],
              "standards done installed CLAUDE.md, decisions/README.md, decisions/template.md, "
              ".github/pull_request_template.md");
    // The worktree's branch starts at the main repo's commit, so it already has history.
    EXPECT_EQ(lines(r)[7], "initial_commit skipped repo already has commits");
    EXPECT_FALSE(fs::exists(main_repo + "/.git/hooks/commit-msg"));
    EXPECT_EQ(lines(run(wt))[5], "standards skipped kit already present (4 files)");
}

// The kit's hook now writes a padded message to stderr and exits 1. It is installed at step 5 and
// runs at the scaffold commit. The step's detail is that message with its surrounding spaces
// trimmed. With no commit, the remote step declines and no remote is requested.
TEST_F(PreflightGit, RejectingCommitHookFailsTheCommitStep) {
    test::write_file(kit + "/templates/commit-msg", "#!/bin/sh\necho '  message must name a ticket  ' >&2\nexit 1\n");
    const std::string proj = root / "work/strict";
    auto r = run(proj);
    EXPECT_EQ(lines(r)[7], "initial_commit failed message must name a ticket");
    EXPECT_EQ(lines(r)[8], "remote skipped no commits yet — cannot publish");
    EXPECT_FALSE(r.needs_remote);
    EXPECT_EQ(r.suggested_repo, "strict");
    // Nothing is rolled back.
    EXPECT_TRUE(fs::exists(proj + "/.gitignore"));
}

// When the variable is unset or blank, the kit folder falls back to the home-relative default. A
// set value is trimmed and tilde-expanded. A missing template adds its own failed step just before
// the done step, so the list grows to ten and spec_folder moves to index 7.
TEST_F(PreflightGit, KitFolderChoiceAndMissingTemplates) {
    const std::string proj = root / "work/kitless";
    env.unset("QUILTMARK_STANDARDS_DIR");
    EXPECT_EQ(lines(run(proj))[5],
              "standards skipped no templates at " + home + "/larkspurlab/standards/templates — skipped the kit");
    env.set("QUILTMARK_STANDARDS_DIR", " \t ");
    EXPECT_EQ(lines(run(proj))[5],
              "standards skipped no templates at " + home + "/larkspurlab/standards/templates — skipped the kit");

    // A home-relative kit with one template missing: the others still arrive.
    fs::rename(kit, home + "/kit");
    fs::remove(home + "/kit/templates/decisions/template.md");
    env.set("QUILTMARK_STANDARDS_DIR", " ~/kit ");
    const std::string other = root / "work/partial";
    auto r = run(other);
    EXPECT_EQ(lines(r)[5], "standards failed copy decisions/template.md: No such file or directory (os error 2)");
    EXPECT_EQ(lines(r)[6],
              "standards done installed CLAUDE.md, decisions/README.md, .github/pull_request_template.md, "
              ".git/hooks/commit-msg");
    EXPECT_EQ(lines(r)[7], "spec_folder skipped not configured");
    EXPECT_FALSE(fs::exists(other + "/decisions/template.md"));
    // On a rerun the missing file fails again, while the four present ones are counted and left
    // alone.
    r = run(other);
    EXPECT_EQ(lines(r)[5], "standards failed copy decisions/template.md: No such file or directory (os error 2)");
    EXPECT_EQ(lines(r)[6], "standards skipped kit already present (4 files)");
}

// Each planted link is refused rather than followed. The dangling .gitignore link counts as an
// existing file. The decisions and .github links fail folder creation once per file meant for
// them. The dangling CLAUDE.md link gets neither a write nor a step line. Only the hook, inside
// .git, is installed, and the outside folder stays empty.
TEST_F(PreflightGit, PlantedLinksNeverSendAWriteOutsideTheProject) {
    const std::string proj = root / "work/linked";
    const std::string outside = root / "outside";
    fs::create_directories(proj);
    fs::create_directories(outside);
    fs::create_symlink(outside + "/gitignore", proj + "/.gitignore");  // dangling
    fs::create_symlink(outside, proj + "/decisions");                  // to a real folder
    fs::create_symlink(outside + "/gh", proj + "/.github");            // dangling
    fs::create_symlink(outside + "/claude", proj + "/CLAUDE.md");      // dangling

    auto r = run(proj);
    EXPECT_EQ(lines(r)[2], "gitignore skipped .gitignore already exists");
    EXPECT_EQ(lines(r)[5], "standards failed create " + proj + "/decisions: Not a directory (os error 20)");
    EXPECT_EQ(lines(r)[6], "standards failed create " + proj + "/decisions: Not a directory (os error 20)");
    EXPECT_EQ(lines(r)[7], "standards failed create " + proj + "/.github: Not a directory (os error 20)");
    EXPECT_EQ(lines(r)[8], "standards done installed .git/hooks/commit-msg");
    EXPECT_TRUE(fs::is_empty(outside));
}

// The repo is made once, then rerun with a different spec value each time; every run keeps nine
// steps, so only the line at index 6 varies. A blank value counts as none, and relative paths hang
// off the project. A tilde goes to HOME, and an absolute path is used as is. Order matters: plain
// docs/spec is skipped because the trimmed case before it created that folder. afile is a plain
// file, giving EEXIST, and a path under it gives ENOTDIR.
TEST_F(PreflightGit, SpecFolderPlacement) {
    const std::string proj = root / "work/specs";
    run(proj);
    test::write_file(proj + "/afile", "x");
    struct Case {
        std::optional<std::string> spec;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, "skipped not configured"},
        {std::string("  "), "skipped not configured"},
        {std::string(" docs/spec "), "done created " + proj + "/docs/spec"},
        {std::string("docs/spec"), "skipped already exists"},
        {std::string("~/specs/p"), "done created " + home + "/specs/p"},
        {root / "abs/spec", "done created " + root / "abs/spec"},
        {std::string("afile"), "failed File exists (os error 17)"},
        {std::string("afile/x"), "failed Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto r = run(proj, c.spec);
        ASSERT_EQ(r.steps.size(), 9u);
        EXPECT_EQ(lines(r)[6], "spec_folder " + c.want) << c.spec.value_or("<none>");
    }
}

// Each case fails at the cwd step and ends the run with that single step. The report's cwd echoes
// the input, and the dangling link's target is not created.
TEST_F(PreflightGit, WorkingDirectoryProblemsEndTheRun) {
    test::write_file(root / "file", "x");
    fs::create_symlink(root / "nowhere", root / "dangling");
    const std::pair<std::string, std::string> cases[] = {
        {root / "file", "cwd failed path exists but is not a directory"},
        {root / "dangling", "cwd failed path exists but is not a directory"},
        {root / "file/sub", "cwd failed create directory: Not a directory (os error 20)"},
    };
    for (const auto& [cwd, want] : cases) {
        auto r = run(cwd);
        EXPECT_EQ(lines(r), Lines{want}) << cwd;
        EXPECT_EQ(r.cwd, cwd);
    }
    EXPECT_FALSE(fs::exists(root / "nowhere"));

    // A link to a real folder is that folder.
    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "via-link");
    auto r = run(root / "via-link");
    EXPECT_EQ(lines(r)[0], "cwd skipped directory exists");
    EXPECT_EQ(lines(r)[1], "git_init done initialized repo");
    EXPECT_TRUE(fs::exists(root / "real/.git/HEAD"));
}

TEST_F(PreflightGit, RelativeAndNulFoldersAreRefusedBeforeAnythingIsMade) {
    // A relative folder would be prepared inside whatever folder the app runs in.
    const std::string nul = root / std::string("p\0x", 3);
    const std::pair<std::string, std::string> cases[] = {
        {"proj", "cwd failed working directory must be an absolute path: proj"},
        {"./proj", "cwd failed working directory must be an absolute path: ./proj"},
        {nul, "cwd failed working directory holds a NUL byte: " + root.path() + "/p\\0x"},
    };
    const auto cwd_before = fs::current_path();
    // The process cwd moves to root so that a relative path, if accepted, would be created there
    // and caught by the exists checks below. It is restored afterwards.
    fs::current_path(root.path());
    for (const auto& [cwd, want] : cases) EXPECT_EQ(lines(run(cwd)), Lines{want}) << cwd;
    fs::current_path(cwd_before);
    EXPECT_FALSE(fs::exists(root / "proj"));
    EXPECT_FALSE(fs::exists(root / "p"));

    // A NUL in the spec_folder path fails that step instead of making a cut name.
    auto r = run(root / "ok", root.path() + std::string("/s\0t", 4));
    // The NUL appears in the detail as a backslash and a zero, and nothing named s, the cut-off
    // prefix, is created.
    EXPECT_EQ(lines(r)[6], "spec_folder failed path holds a NUL byte: " + root.path() + "/s\\0t");
    EXPECT_FALSE(fs::exists(root / "s"));
}

TEST_F(PreflightGit, PreparesTheFolderThePanesWillGet) {
    // A real folder whose name ends in ";" is prepared as it is, as the panes
    // will get it; pasted junk after a missing one is dropped for both.
    fs::create_directories(home + "/semi;");
    // Each check reads the report's cwd and then looks for .git there, so the folder the report
    // names is the one that was prepared.
    EXPECT_EQ(run("~/semi;").cwd, home + "/semi;");
    EXPECT_TRUE(fs::exists(home + "/semi;/.git"));
    EXPECT_EQ(run("~/paste; ").cwd, home + "/paste");
    EXPECT_TRUE(fs::exists(home + "/paste/.git"));
}

// Repository variables pointing at another repo are set only inside the block, and the preflight
// must ignore them. The new repo gets its commit, and the other repo, made with no commit, still
// has no HEAD afterwards.
TEST_F(PreflightGit, InheritedRepositoryVariablesAreIgnored) {
    const std::string other = root / "other";
    make_repo(other, false);
    const std::string proj = root / "work/clean";
    {
        test::ScopedEnv inherited;
        inherited.set("GIT_DIR", other + "/.git");
        inherited.set("GIT_WORK_TREE", other);
        inherited.set("GIT_INDEX_FILE", other + "/.git/index");
        auto r = run(proj);
        EXPECT_EQ(lines(r)[1], "git_init done initialized repo");
        EXPECT_EQ(lines(r)[7], "initial_commit done committed scaffold");
    }
    int code = 0;
    sh(other, "git rev-parse --verify -q HEAD", &code);
    EXPECT_NE(code, 0);
    EXPECT_EQ(sh(proj, "git rev-list --count HEAD"), "1");
}

// With PATH holding only an empty folder, git cannot start. git_init fails with the spawn error
// and the run ends there. The git helper formats such errors as the command line, the system
// message and the errno.
TEST_F(PreflightGit, GitThatCannotStart) {
    fs::create_directories(root / "empty-bin");
    env.set("PATH", root / "empty-bin");
    auto r = run(root / "work/nogit");
    EXPECT_EQ(lines(r), (Lines{"cwd done created directory",
                               "git_init failed git init -b main: No such file or directory (os error 2)"}));
    auto g = git(root.path(), {"status", "--short"});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "git status --short: No such file or directory (os error 2)");
}

// The git helper's error is git's stderr when there is any. diff --quiet writes nothing and exits
// 1, so the error falls back to the command line plus "failed". A repo without an origin gives an
// empty origin_url.
TEST_F(PreflightGit, GitHelperAndWriteIfAbsent) {
    const std::string repo = root / "work/g";
    make_repo(repo, false);
    auto bad = git(repo, {"rev-parse", "--verify", "HEAD"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "fatal: Needed a single revision");
    auto silent = git(repo, {"diff", "--quiet", "--no-index", "/dev/null", root / "kit/templates/CLAUDE.md.template"});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "git diff --quiet --no-index /dev/null " + root / "kit/templates/CLAUDE.md.template" +
                                  " failed");
    EXPECT_FALSE(origin_url(repo));

    // write_if_absent makes missing parent folders, then answers done or skipped; an existing file
    // is left untouched. It answers failed with "create" and the folder when a parent cannot be
    // made, and with "write" and the label when the file cannot be written.
    auto w = write_if_absent(repo + "/deep/er/notes.txt", "notes", "n\n", "notes.txt");
    EXPECT_EQ(w, (StepResult{"notes", Outcome::done, "wrote notes.txt"}));
    EXPECT_EQ(test::read_file(repo + "/deep/er/notes.txt"), "n\n");
    EXPECT_EQ(write_if_absent(repo + "/deep/er/notes.txt", "notes", "other", "notes.txt"),
              (StepResult{"notes", Outcome::skipped, "notes.txt already exists"}));
    test::write_file(repo + "/blocker", "x");
    EXPECT_EQ(write_if_absent(repo + "/blocker/sub/f", "notes", "", "f"),
              (StepResult{"notes", Outcome::failed, "create " + repo + "/blocker/sub: Not a directory (os error 20)"}));
    fs::create_directories(repo + "/ro");
    fs::permissions(repo + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    // The permission case runs only for non-root users, since root can write into a read-only
    // folder anyway.
    if (::geteuid() != 0) {
        EXPECT_EQ(write_if_absent(repo + "/ro/f", "notes", "", "f"),
                  (StepResult{"notes", Outcome::failed, "write f: Permission denied (os error 13)"}));
    }
}
