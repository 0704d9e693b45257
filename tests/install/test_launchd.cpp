// The launch-agent driver's poll and retry loops, the skip rule, the plan
// step and the property lists; the real driver against a fake launchctl.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/base/text.hpp"
#include "core/install/launchd.hpp"
#include "core/install/plan.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
using namespace qm::install::launchd;
using install::io::Entry;

namespace {

const std::string fixtures = std::string(QM_TEST_FIXTURES) + "/bin";

// Answers "print" from `loaded_answers` (the last one repeats) and
// "bootstrap" from `bootstrap_answers`; records every call.
struct Scripted final : Ctl {
    // The default single false makes an unscripted Scripted report "not loaded" to every print.
    std::deque<bool> loaded_answers{false};
    std::deque<Ran> bootstrap_answers;
    // Each call's argument vector, in order; tests read calls[0] and calls[1] to check the verb
    // and target.
    std::vector<std::vector<std::string>> calls;
    Ran run(const std::vector<std::string>& args) override {
        calls.push_back(args);
        // A print answers exit 0 for loaded and 113 for not. The bootout test's three polls for
        // {true, true, false} show that the driver takes 0 as loaded.
        if (args[0] == "print") {
            bool v = loaded_answers.front();
            // Only the front is dropped while more than one answer remains. So {true} answers
            // "loaded" to all 50 polls of a give-up case.
            if (loaded_answers.size() > 1) loaded_answers.pop_front();
            return {v ? 0 : 113, ""};
        }
        if (args[0] == "bootstrap") {
            Ran r = bootstrap_answers.front();
            bootstrap_answers.pop_front();
            return r;
        }
        // Any other verb, such as bootout, succeeds with empty text.
        return {0, ""};
    }
    // The number of recorded calls whose first argument is this verb.
    size_t count(std::string_view verb) const {
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c[0] == verb; });
    }
};

// Records each pause the driver asks for instead of sleeping, so the loops run at once and their
// pause sequence can be compared.
struct Sleeps {
    std::vector<int> ms;
    // The returned Sleep captures this, so the Sleeps must outlive the call it is passed to; each
    // test keeps it on the stack for that call.
    Sleep fn() {
        return [this](std::chrono::milliseconds d) { ms.push_back(static_cast<int>(d.count())); };
    }
};

}  // namespace

TEST(Launchd, Describe) {
    // The code and the text are joined as "exit N (text)". Empty text drops the parentheses, and a
    // missing code reads "no exit code".
    EXPECT_EQ(describe(5, "busy"), "exit 5 (busy)");
    EXPECT_EQ(describe(0, ""), "exit 0");
    EXPECT_EQ(describe(std::nullopt, "launchctl: No such file"), "no exit code (launchctl: No such file)");
    EXPECT_EQ(describe(std::nullopt, ""), "no exit code");
}

// Only exit 5 is retried, once, after polling until the job is gone and a 500 ms pause. Exit 1 and
// a missing code fail at once.
TEST(Launchd, BootstrapRetriesOnceAfterExitFive) {
    struct Case {
        std::deque<Ran> answers;
        std::deque<bool> loaded;
        std::optional<std::string> error;  // none: success
        size_t polls;                      // 100 ms pauses before the retry
    };
    // Trace the second case: exit 5, then prints answer loaded, loaded, gone, giving two 100 ms
    // pauses, then 500, then the retry succeeds. In the fifth case the job never goes: after 49
    // pauses the driver retries anyway. That retry has no code and empty text, so "first" is
    // reported.
    std::vector<Case> cases = {
        {{{0, ""}}, {false}, std::nullopt, 0},
        {{{5, "busy"}, {0, ""}}, {true, true, false}, std::nullopt, 2},
        {{{5, "first"}, {5, "second"}}, {false}, "exit 5 (second)", 0},
        {{{5, "first"}, {5, ""}}, {false}, "exit 5 (first)", 0},  // the first text stands in
        {{{5, "first"}, {std::nullopt, ""}}, {true}, "no exit code (first)", 49},  // never let go: 49 checks
        {{{1, "bad plist"}}, {false}, "exit 1 (bad plist)", 0},
        {{{std::nullopt, "/x/launchctl: No such file or directory (os error 2)"}}, {false},
         "no exit code (/x/launchctl: No such file or directory (os error 2))", 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Scripted ctl;
        ctl.bootstrap_answers = cases[i].answers;
        ctl.loaded_answers = cases[i].loaded;
        Sleeps sl;
        // The domain, label and plist path are passed apart. The first call shows that bootstrap
        // takes the domain and the path, not the label.
        auto r = bootstrap(ctl, "gui/501", "lbl", "/h/lbl.plist", sl.fn());
        if (cases[i].error) {
            ASSERT_FALSE(r) << i;
            EXPECT_EQ(r.error(), *cases[i].error) << i;
        } else {
            EXPECT_TRUE(r) << i << " " << r.error();
        }
        // A case that scripts two answers is one where the driver is expected to retry.
        bool retried = cases[i].answers.size() == 2;
        EXPECT_EQ(ctl.count("bootstrap"), retried ? 2u : 1u) << i;
        EXPECT_EQ(ctl.calls[0], (std::vector<std::string>{"bootstrap", "gui/501", "/h/lbl.plist"}));
        // The expected pauses are polls times 100 ms, then 500 ms before the retry. For example,
        // the second case expects {100, 100, 500}.
        std::vector<int> want(cases[i].polls, 100);
        if (retried) want.push_back(500);
        EXPECT_EQ(sl.ms, want) << i;
    }
}

TEST(Launchd, BootoutWaitsForTheJobToGo) {
    {
        Scripted ctl;
        ctl.loaded_answers = {true, true, false};
        Sleeps sl;
        EXPECT_TRUE(bootout(ctl, "gui/1", "l", sl.fn()));
        // Bootout addresses the job as domain/label, then polls print on the same target.
        EXPECT_EQ(ctl.calls[0], (std::vector<std::string>{"bootout", "gui/1/l"}));
        EXPECT_EQ(ctl.calls[1], (std::vector<std::string>{"print", "gui/1/l"}));
        EXPECT_EQ(sl.ms, (std::vector<int>{100, 100}));
    }
    {
        Scripted ctl;
        ctl.loaded_answers = {true};
        Sleeps sl;
        EXPECT_FALSE(bootout(ctl, "gui/1", "l", sl.fn()));
        // Fifty checks with a pause only between checks give 49 pauses. After the last "loaded"
        // the driver gives up and reports failure.
        EXPECT_EQ(sl.ms.size(), 49u);
        EXPECT_EQ(ctl.count("print"), 50u);
    }
}

TEST(Launchd, SkipRule) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    // The alias is a link to home, so the second case checks that HOME is compared after resolving
    // links.
    std::filesystem::create_symlink(dir / "home", dir / "alias");
    struct Case {
        Form form;
        std::string program;
        std::optional<std::string> login;
        std::string home;
        bool skip;
    };
    const Form L = Form::Launchd, S = Form::Systemd;
    // A skip happens only when the program is the form's own controller and the login home is
    // unknown or differs from HOME. A fake path, or launchctl under the systemd form, counts as a
    // substitute and is never skipped. An empty program is not skipped either.
    std::vector<Case> cases = {
        {L, "/bin/launchctl", dir / "home", dir / "home", false},
        {L, "/bin/launchctl", dir / "home", dir / "alias", false},  // canonicalised
        {L, "/bin/launchctl", dir / "home", dir / "other", true},
        {L, "/bin/launchctl", std::nullopt, dir / "home", true},
        {L, "launchctl", std::nullopt, dir / "home", true},
        {L, dir / "fake-launchctl", dir / "home", dir / "other", false},  // a substitute is never skipped
        {L, "", std::nullopt, "/x", false},
        {S, "/usr/bin/systemctl", dir / "home", dir / "alias", false},
        {S, "/usr/bin/systemctl", dir / "home", dir / "other", true},
        {S, "/usr/bin/systemctl", std::nullopt, dir / "home", true},
        {S, dir / "fake-systemctl", dir / "home", dir / "other", false},
        {S, "/bin/launchctl", dir / "home", dir / "other", false},  // launchctl is a substitute here
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto lc = Launchctl::make(cases[i].form, cases[i].program, cases[i].login, cases[i].home);
        EXPECT_EQ(lc.skip, cases[i].skip) << i;
        // The reason text is the same whether or not the skip is set.
        EXPECT_EQ(lc.skip_reason(), "HOME is not your login home") << i;
    }
    // Skipping answers "loaded" without running anything.
    for (Form f : {L, S}) {
        // A skipping driver answers "loaded" without running its missing program. A non-skipping
        // one answers "not loaded" when that program cannot run.
        EXPECT_TRUE((Launchctl{"/nonexistent/launchctl", true, f}.loaded("x", "/h/x.timer")));
        EXPECT_FALSE((Launchctl{"/nonexistent/launchctl", false, f}.loaded("x", "/h/x.timer")));
    }
}

TEST(Launchd, RealDriverAgainstFakeLaunchctl) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("QM_FAKE_LOG", dir / "log");
    env.set("QM_FAKE_STATE", dir / "state");
    // Constructed directly with skip false, so every call reaches the fake script.
    Launchctl lc{fixtures + "/fake-launchctl", false, Form::Launchd};
    std::string plist = dir / "io.x.agent.plist";
    EXPECT_FALSE(lc.loaded("io.x.agent", plist));
    ASSERT_TRUE(lc.bootstrap("io.x.agent", plist));
    EXPECT_TRUE(lc.loaded("io.x.agent", plist));
    EXPECT_TRUE(lc.bootout("io.x.agent", plist));
    EXPECT_FALSE(lc.loaded("io.x.agent", plist));
    // Exit 5 twice: one retry, launchctl's own text in the error.
    test::write_file(dir / "state/bootstrap-codes", "5\n5\n");
    auto r = lc.bootstrap("io.x.agent", plist);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "exit 5 (Bootstrap failed: 5: Input/output error)");
    std::string d = domain();
    // The log shows that a successful bootstrap does not poll, but an exit 5 polls once (the job
    // is gone) before its single retry. Bootout polls once and sees the job gone.
    EXPECT_EQ(test::read_file(dir / "log"), "print " + d + "/io.x.agent\n"
                                             "bootstrap " + d + " " + plist + "\n"
                                             "print " + d + "/io.x.agent\n"
                                             "bootout " + d + "/io.x.agent\n"
                                             "print " + d + "/io.x.agent\n"
                                             "print " + d + "/io.x.agent\n"
                                             "bootstrap " + d + " " + plist + "\n"
                                             "print " + d + "/io.x.agent\n"
                                             "bootstrap " + d + " " + plist + "\n");
    // A program that cannot start gives no exit code; the error names the path and the OS text.
    auto missing = Launchctl{dir / "nope/launchctl", false, Form::Launchd}.bootstrap("l", plist);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("no exit code (" + (dir / "nope/launchctl") + ": ")) << missing.error();
}

TEST(Launchd, PlanLoadStep) {
    std::map<std::string, Entry> disk;
    // The planner sees only this map; any path not in it reads as missing.
    Probe probe = [&](const std::string& p) { return disk.contains(p) ? disk[p] : Entry::missing(); };
    bool is_loaded = true;
    std::vector<std::string> asked;
    auto loaded = [&](const std::string& label, const std::string& path) {
        asked.push_back(label + " " + path);
        return is_loaded;
    };
    {
        // A file written in this plan gets its load without asking the driver. The later check
        // that asked holds one entry shows this.
        Planner pl(probe);  // just written: loaded or not
        pl.write("/h/L/a.plist", "x", 0644, Undo::Owned, "w");
        size_t n = pl.plan.changes.size();
        // The doubled slash still matches the written path, and the planned load keeps the path as
        // given.
        plan_load(pl, loaded, {"/h/L//a.plist"}, "/h/L//a.plist", "a");
        ASSERT_EQ(pl.plan.changes.size(), n + 1);
        const auto& c = pl.plan.changes.back();
        EXPECT_EQ(c, (Change{"/h/L//a.plist", op::Launchd{"a"}, Entry::missing(), "load a", Undo::Owned}));
    }
    {
        // The same bytes and mode are already on disk, so the write plans nothing and the driver
        // is asked.
        disk["/h/L/a.plist"] = Entry::file("x", 0644);  // unchanged and loaded: nothing
        Planner pl(probe);
        pl.write("/h/L/a.plist", "x", 0644, Undo::Owned, "w");
        plan_load(pl, loaded, {"/h/L/a.plist"}, "/h/L/a.plist", "a");
        EXPECT_TRUE(pl.plan.changes.empty());
        EXPECT_EQ(asked, std::vector<std::string>{"a /h/L/a.plist"});
        is_loaded = false;  // unchanged, not loaded: the load alone
        plan_load(pl, loaded, {"/h/L/a.plist"}, "/h/L/a.plist", "a");
        EXPECT_EQ(pl.plan.changes.size(), 1u);
    }
    // An agent of two files, loaded through the second: a new first file
    // alone reloads it; a write of some other file in between does not count.
    is_loaded = true;
    disk["/h/u/a.timer"] = Entry::file("t", 0644);
    for (bool between : {false, true}) {
        Planner pl(probe);
        pl.write("/h/u/a.service", "s", 0644, Undo::Owned, "w");
        if (between) pl.write("/h/other", "o", 0644, Undo::Owned, "w");
        pl.write("/h/u/a.timer", "t", 0644, Undo::Owned, "w");
        plan_load(pl, loaded, {"/h/u/a.service", "/h/u/a.timer"}, "/h/u/a.timer", "a");
        // A load is expected last only when the service write is not followed by the unrelated
        // one.
        EXPECT_EQ(std::holds_alternative<op::Launchd>(pl.plan.changes.back().op), !between) << between;
    }
}

TEST(Launchd, PropertyLists) {
    // The ampersand in the home checks that the path is XML-escaped into &amp;.
    std::string tick = tick_plist("com.quiltmark.attention-tick", "/Users/a&b");
    auto lines = split_lines(tick);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_TRUE(tick.ends_with("</plist>\n"));
    EXPECT_EQ(lines[1], std::string(plist_doctype));
    EXPECT_EQ(lines[5], "  <string>com.quiltmark.attention-tick</string>");
    EXPECT_EQ(lines[9], "    <string>/Users/a&amp;b/.local/bin/qm</string>");
    EXPECT_EQ(lines[15], "  <integer>60</integer>");
    std::string dict = dictate_plist("io.quiltmark.dictate", "/Users/u");
    lines = split_lines(dict);
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[4], "  <key>Label</key><string>io.quiltmark.dictate</string>");
    EXPECT_EQ(lines[15], "  <key>StandardErrorPath</key><string>/Users/u/.claude/qm-dictate/stderr</string>");
    // The agent file goes in home/Library/LaunchAgents, named by its label.
    EXPECT_EQ(plist_path("/Users/u", "io.quiltmark.dictate"), "/Users/u/Library/LaunchAgents/io.quiltmark.dictate.plist");
}

// The plan asks the real driver whether the tick agent is loaded: a fresh plan
// writes and loads it; once written and bootstrapped, a second plan has
// nothing for it; unloaded behind our back, only the load comes back.
TEST(Launchd, PlanAsksTheDriver) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("QM_FAKE_LOG", dir / "log");
    env.set("QM_FAKE_STATE", dir / "state");
    // With no login home, the fake program is still not skipped, because it is a substitute.
    Launchctl lc = Launchctl::make(Form::Launchd, fixtures + "/fake-launchctl", std::nullopt, dir / "home");
    ASSERT_FALSE(lc.skip);
    std::string home = dir / "home";
    std::filesystem::create_directories(home);
    Env e;
    e.home = home;
    e.source = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/scripts";
    e.skills = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/skills";
    e.tmux_target = home + "/.local/bin/qm";
    e.agents = Form::Launchd;
    // The plan's loaded question goes to the real driver, so the fake's state decides it.
    e.loaded = [&](const std::string& label, const std::string& path) { return lc.loaded(label, path); };
    // Keeps only the plan's changes for the tick plist: its write and its load.
    auto tick_changes = [&]() {
        auto p = plan_install(e, {Component::Tick}, install::io::read_entry);
        EXPECT_TRUE(p) << p.error();
        std::vector<Change> out;
        for (auto& c : p->changes)
            if (c.path.ends_with("com.quiltmark.attention-tick.plist")) out.push_back(c);
        return out;
    };
    auto first = tick_changes();
    ASSERT_EQ(first.size(), 2u);
    auto plist = first[0].path;
    // The test carries out the first plan's write and load by hand, so the next plan sees both as
    // done.
    test::write_file(plist, std::get<op::Write>(first[0].op).bytes);
    ASSERT_TRUE(lc.bootstrap(std::get<op::Launchd>(first[1].op).label, plist));
    EXPECT_TRUE(tick_changes().empty());
    // Unloading outside the plan leaves the file unchanged, so only the load is planned again.
    ASSERT_TRUE(lc.bootout("com.quiltmark.attention-tick", plist));
    auto again = tick_changes();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<op::Launchd>(again[0].op));
}
