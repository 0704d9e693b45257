// Launch agents as systemd user units: the unit texts, the driver against a
// recording systemctl, the plan, and a failed run that undoes its enable.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/text.hpp"
#include "core/install/apply.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/entry.hpp"
#include "core/install/plan.hpp"
#include "core/install/systemd.hpp"
#include "tests/support/snapshot.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
using namespace qm::install::systemd;
using launchd::Form;
using launchd::Launchctl;
using install::io::Entry;
using test::Snapshot;
using test::snapshot;
namespace fs = std::filesystem;

namespace {

const std::string fake = std::string(QM_TEST_FIXTURES) + "/bin/fake-systemctl";
// Label of the tick agent; its units are this name plus .service and .timer.
const std::string tick = "com.quiltmark.attention-tick";

// A temp home and the recording systemctl's state beside it.
struct UserManager {
    // The declaration order matters: home and user are built from dir, and dir must be set before
    // them.
    test::TempDir dir{"qmsd"};
    std::string home = dir / "home";
    // The trailing slash lets tests append unit file names directly.
    std::string user = home + "/.config/systemd/user/";
    test::ScopedEnv env;

    UserManager() {
        fs::create_directories(home);
        fs::create_directories(dir / "state");
        env.set("HOME", home);
        // These tell the fake where to keep enabled-unit state and where to log each call as one
        // line.
        env.set("QM_FAKE_STATE", dir / "state");
        env.set("QM_FAKE_LOG", dir / "log");
    }
    Launchctl ctl() const { return Launchctl{fake, false, Form::Systemd}; }
    std::vector<std::string> log() const {
        // The log file exists only after the first call, so a missing log reads as no lines.
        auto text = fs::exists(dir / "log") ? test::read_file(dir / "log") : "";
        return split_lines(text);
    }
    // The calls that change what runs.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (auto& l : log())
            if (!l.starts_with("--user is-") && l != "--user show-environment") out.push_back(l);
        return out;
    }
    // The fake marks an enabled unit with a file of that name under state/enabled.
    bool enabled(const std::string& unit) const { return fs::exists(dir / ("state/enabled/" + unit)); }
};

}  // namespace

TEST(Systemd, UnitTexts) {
    // ExecStart runs the tool through /usr/bin/env with its path quoted, and output is sent to
    // null.
    EXPECT_EQ(tick_service("/home/u"),
              "[Unit]\n"
              "Description=Quiltmark attention tick\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=/usr/bin/env \"/home/u/.local/bin/qm\" attention door status\n"
              "StandardOutput=null\n"
              "StandardError=null\n");
    // OnActiveSec=0 fires at once on start, then every 60 s through OnUnitActiveSec.
    EXPECT_EQ(tick_timer(),
              "[Unit]\n"
              "Description=Quiltmark attention tick, every 60 s\n"
              "\n"
              "[Timer]\n"
              "OnActiveSec=0\n"
              "OnUnitActiveSec=60\n"
              "AccuracySec=1s\n"
              "\n"
              "[Install]\n"
              "WantedBy=timers.target\n");
    // A % in the home becomes %% in every path, since systemd reads % as a specifier.
    EXPECT_EQ(dictate_service("/home/u 100%"),
              "[Unit]\n"
              "Description=Quiltmark voice-submit watcher\n"
              "\n"
              "[Service]\n"
              "ExecStart=/usr/bin/env \"/home/u 100%%/.local/bin/qm\" dictate watch\n"
              "Restart=always\n"
              "RestartSec=10\n"
              "StandardOutput=null\n"
              "StandardError=append:/home/u 100%%/.claude/qm-dictate/stderr\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
    // Every byte of a path comes back from systemd's own reading as it is.
    struct Case {
        std::string word, quoted;
    };
    // Quotes and backslashes get a backslash, $ and % are doubled, newline and tab become \x0a and
    // \x09 escapes, and non-ASCII UTF-8 passes through unchanged.
    for (const auto& c : std::vector<Case>{
             {"/home/u", "\"/home/u\""},
             {"/home/a b", "\"/home/a b\""},
             {"/h/\"q\"", "\"/h/\\\"q\\\"\""},
             {"/h/back\\slash", "\"/h/back\\\\slash\""},
             {"/h/$HOME/%h", "\"/h/$$HOME/%%h\""},
             {"/h/new\nline\t", "\"/h/new\\x0aline\\x09\""},
             {"/h/ünï", "\"/h/ünï\""},
         })
        EXPECT_EQ(exec_word(c.word), c.quoted) << c.word;
}

// systemd's own reading of the units, offline: no error and no warning, also
// for a home that needs every kind of quoting.
TEST(Systemd, UnitsPassSystemdsOwnCheck) {
    int found = 0;
    // found receives the exit status of command -v, which is nonzero when the tool is absent.
    test::sh("command -v systemd-analyze", &found);
    if (found != 0) GTEST_SKIP() << "no systemd-analyze here";
    test::TempDir dir;
    // The home holds a space, double quotes, a $, a % and a backslash, so every quoting rule in
    // exec_word is exercised.
    std::string home = dir / "h \"q\" $X 5% \\b";
    test::write_file(dir / (tick + ".service"), tick_service(home));
    test::write_file(dir / (tick + ".timer"), tick_timer());
    test::write_file(dir / "io.quiltmark.dictate.service", dictate_service(home));
    // As the user manager reads them; its runtime folder stays in the temp dir.
    fs::create_directories(dir / "run");
    // The runtime folder is made owner-only so systemd-analyze --user accepts it.
    fs::permissions(dir / "run", fs::perms::owner_all);
    int code = -1;
    // Stderr is merged into out, so the empty-output check below also rules out warnings.
    std::string out = test::sh("cd '" + dir.path() + "' && HOME=\"$PWD\" XDG_RUNTIME_DIR='" + (dir / "run") +
                                   "' systemd-analyze --user verify --man=no ./" + tick + ".timer ./" + tick +
                                   ".service ./io.quiltmark.dictate.service 2>&1",
                               &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "");
}

TEST(Systemd, UnitOfAPath) {
    EXPECT_EQ(unit_path("/home/u", "a.timer"), "/home/u/.config/systemd/user/a.timer");
    EXPECT_EQ(unit_of("/h/.config/systemd/user/a.b-c.service"), "a.b-c.service");
    EXPECT_EQ(unit_of("/h/u/x.timer"), "x.timer");
    // Rejected: a non-unit suffix, a bare suffix with no name, a name starting with "-", a
    // trailing slash, and the empty string.
    for (std::string bad : {"/h/x.plist", "/h/.timer", "/h/-x.service", "/h/x.service/", ""})
        EXPECT_EQ(unit_of(bad).error(), bad + ": not a systemd unit file") << bad;
}

TEST(Systemd, DriverAgainstARecordingSystemctl) {
    UserManager um;
    Launchctl lc = um.ctl();
    std::string timer = um.user + tick + ".timer";
    test::write_file(timer, tick_timer());
    // The first check logs only is-active, so an inactive unit needs no further query.
    EXPECT_FALSE(lc.loaded(tick, timer));
    ASSERT_TRUE(lc.bootstrap(tick, timer));
    EXPECT_TRUE(lc.loaded(tick, timer));
    EXPECT_TRUE(lc.bootout(tick, timer));
    EXPECT_FALSE(lc.loaded(tick, timer));
    // bootstrap runs daemon-reload before enable --now, so systemd reads the new file before
    // enabling it.
    EXPECT_EQ(um.log(), (std::vector<std::string>{
                            "--user is-active --quiet com.quiltmark.attention-tick.timer",
                            "--user daemon-reload",
                            "--user enable --now com.quiltmark.attention-tick.timer",
                            "--user is-active --quiet com.quiltmark.attention-tick.timer",
                            "--user is-enabled --quiet com.quiltmark.attention-tick.timer",
                            "--user disable --now com.quiltmark.attention-tick.timer",
                            "--user is-active --quiet com.quiltmark.attention-tick.timer",
                            "--user is-enabled --quiet com.quiltmark.attention-tick.timer",
                            "--user is-active --quiet com.quiltmark.attention-tick.timer",
                        }));

    // Failures carry systemctl's own text; a path that names no unit runs nothing.
    test::write_file(um.dir / "state/enable-codes", "1\n");
    EXPECT_EQ(lc.bootstrap(tick, timer).error(),
              "exit 1 (Failed to enable unit: Unit com.quiltmark.attention-tick.timer failed to load properly)");
    // The error carries the exit code and the fake's own text, here for a unit file that does not
    // exist.
    EXPECT_EQ(lc.bootstrap("x", um.user + "x.service").error(),
              "exit 1 (Failed to enable unit: Unit file x.service does not exist.)");
    fs::remove(um.dir / "log");
    // A .plist path fails in unit_of before any systemctl call, as the log cleared above shows.
    EXPECT_EQ(lc.bootstrap("x", um.home + "/x.plist").error(), um.home + "/x.plist: not a systemd unit file");
    EXPECT_FALSE(lc.loaded("x", um.home + "/x.plist"));
    // A property list recorded by an earlier install has nothing to unload,
    // so its uninstall goes through.
    EXPECT_TRUE(lc.bootout("x", um.home + "/Library/LaunchAgents/x.plist"));
    EXPECT_TRUE(um.log().empty());
    // A systemctl that cannot run gives "no exit code" plus the program path and the OS reason.
    auto missing = Launchctl{um.dir / "nope/systemctl", false, Form::Systemd}.bootstrap(tick, timer);
    EXPECT_TRUE(missing.error().starts_with("no exit code (" + (um.dir / "nope/systemctl") + ": ")) << missing.error();
}

TEST(Systemd, AgentsAreSkippedWhenNoUserManagerAnswers) {
    UserManager um;
    auto asked = [&](Launchctl lc) {
        // ask_manager runs systemctl once, as show-environment, and sets skip from the answer.
        lc.ask_manager();
        return lc;
    };
    Launchctl up = asked(um.ctl());
    EXPECT_FALSE(up.skip);
    EXPECT_EQ(um.log(), std::vector<std::string>{"--user show-environment"});

    // With this file present the fake fails show-environment, which the driver reads as no user
    // manager.
    test::write_file(um.dir / "state/no-manager", "");
    Launchctl down = asked(um.ctl());
    EXPECT_TRUE(down.skip && down.no_manager);
    EXPECT_EQ(down.skip_reason(), "no systemd user manager answers");
    // A missing systemctl also counts as no manager.
    Launchctl gone = asked(Launchctl{um.dir / "nope/systemctl", false, Form::Systemd});
    EXPECT_TRUE(gone.skip && gone.no_manager);

    // HOME not the login home: skipped by that rule, and no systemctl runs at all.
    fs::remove(um.dir / "log");
    // The program exists here, so the skip below comes from the home rule alone.
    fs::copy_file(fake, um.dir / "systemctl");
    // The login home given differs from HOME, so the agents are skipped before systemctl is asked.
    Launchctl other = asked(Launchctl::make(Form::Systemd, um.dir / "systemctl", um.dir / "login", um.home));
    EXPECT_TRUE(other.skip);
    EXPECT_FALSE(other.no_manager);
    EXPECT_EQ(other.skip_reason(), "HOME is not your login home");
    EXPECT_TRUE(um.log().empty());
    // The property-list form never asks.
    Launchctl mac = asked(Launchctl{fake, false, Form::Launchd});
    EXPECT_FALSE(mac.skip);
    EXPECT_TRUE(um.log().empty());
}

// The plan writes the units and enables the tick's timer and the watcher's
// service; once they run, a second plan has nothing; a timer stopped behind
// our back, or a service file edited, brings back only what it takes.
TEST(Systemd, PlanAsksTheDriver) {
    UserManager um;
    Launchctl lc = um.ctl();
    Env e;
    e.home = um.home;
    e.source = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/scripts";
    e.skills = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/skills";
    e.tmux_target = um.home + "/.local/bin/qm";
    e.agents = Form::Systemd;
    e.murmur = true;
    // The plan decides whether to add a load step by asking the driver, so the fake's state
    // decides it.
    e.loaded = [&](const std::string& label, const std::string& path) { return lc.loaded(label, path); };
    auto agent_changes = [&]() {
        // Entries are read from the real temp disk, so files written below count on the next plan.
        auto p = plan_install(e, {Component::Dictate, Component::Tick}, install::io::read_entry);
        EXPECT_TRUE(p) << p.error();
        std::vector<Change> out;
        for (auto& c : p->changes)
            if (c.path.find("/.config/systemd") != std::string::npos) out.push_back(c);
        return out;
    };
    auto shown = [&](const std::vector<Change>& cs) {
        std::vector<std::string> out;
        for (auto& c : cs) out.push_back(tilde(c.path, um.home) + " | " + c.why);
        return out;
    };
    auto first = agent_changes();
    // The folders come first, then each unit file, and each load follows the file it enables; the
    // tick loads through its timer, not its service.
    EXPECT_EQ(shown(first), (std::vector<std::string>{
                                "~/.config/systemd | directory",
                                "~/.config/systemd/user | directory",
                                "~/.config/systemd/user/io.quiltmark.dictate.service | voice-submit watcher (systemd "
                                "user service)",
                                "~/.config/systemd/user/io.quiltmark.dictate.service | load io.quiltmark.dictate",
                                "~/.config/systemd/user/com.quiltmark.attention-tick.service | 60s attention tick "
                                "(systemd user service)",
                                "~/.config/systemd/user/com.quiltmark.attention-tick.timer | 60s attention tick "
                                "(systemd user timer)",
                                "~/.config/systemd/user/com.quiltmark.attention-tick.timer | load "
                                "com.quiltmark.attention-tick",
                            }));
    // The plan is applied by hand, writing each file and enabling each load; every unit file gets
    // mode 0644.
    for (auto& c : first) {
        if (auto w = std::get_if<op::Write>(&c.op)) {
            test::write_file(c.path, w->bytes, w->mode);
            EXPECT_EQ(w->mode, 0644u);
        } else if (auto l = std::get_if<op::Launchd>(&c.op)) {
            ASSERT_TRUE(lc.bootstrap(l->label, c.path));
        }
    }
    // Nothing remains to do: the files match and both agents report loaded.
    EXPECT_TRUE(agent_changes().empty());

    // A stopped timer brings back only its load step, since the files are still as planned.
    ASSERT_TRUE(lc.bootout(tick, um.user + tick + ".timer"));
    EXPECT_EQ(shown(agent_changes()), std::vector<std::string>{
                                          "~/.config/systemd/user/com.quiltmark.attention-tick.timer | load "
                                          "com.quiltmark.attention-tick"});
    ASSERT_TRUE(lc.bootstrap(tick, um.user + tick + ".timer"));
    // An edited service file gives two changes: the service rewrite, then a new load of the tick.
    test::write_file(um.user + tick + ".service", "[Service]\nExecStart=/bin/true\n");
    auto edited = agent_changes();
    ASSERT_EQ(edited.size(), 2u);
    EXPECT_EQ(edited[0].path, um.user + tick + ".service");
    EXPECT_EQ(std::get<op::Launchd>(edited[1].op).label, tick);
}

// A run that fails after enabling the tick disables it again, puts the
// earlier unit file back, and starts the agent that ran before.
TEST(Systemd, AFailedRunDisablesWhatItEnabledAndRestartsTheEarlierAgent) {
    UserManager um;
    Launchctl lc = um.ctl();
    std::string service = um.user + tick + ".service", timer = um.user + tick + ".timer";
    // The earlier install's service and an enabled timer, which the rollback must bring back.
    test::write_file(service, "[Service]\nExecStart=/usr/bin/env old-qm\n");
    test::write_file(timer, tick_timer());
    ASSERT_TRUE(lc.bootstrap(tick, timer));
    // A folder where the plan puts a link makes the last step fail after the load has run.
    fs::create_directories(um.home + "/in-the-way");
    // The snapshot is taken after the old agent is enabled, so the home must match it after
    // rollback.
    Snapshot original = snapshot(um.home);
    // The log is cleared so that changes() shows only what apply and its rollback ran.
    fs::remove(um.dir / "log");

    Planner pl(install::io::read_entry);
    pl.write(service, tick_service(um.home), 0644, Undo::Owned, "tick");
    pl.write(timer, tick_timer(), 0644, Undo::Owned, "tick");
    // The load covers both unit files and enables through the timer.
    launchd::plan_load(pl, [&](auto& l, auto& p) { return lc.loaded(l, p); }, {service, timer}, timer, tick);
    // The before entry is a directory, which apply refuses to replace with a link, failing the
    // run.
    pl.plan.changes.push_back(Change{um.home + "/in-the-way", op::Symlink{"/x"}, Entry::dir(), "link", Undo::Owned});
    // The timer write adds no change because its file already holds tick_timer().
    ASSERT_EQ(pl.plan.changes.size(), 3u);  // the service, the load, the link

    Manifest m;
    auto got = apply(pl.plan.changes, um.home, m, install::io::services(lc, um.home));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().error, um.home + "/in-the-way is a directory; not replacing it with a link");
    EXPECT_TRUE(got.error().rolled_back) << got.error().rollback_errors[0];
    // The first three calls are apply's: disable the old agent, reload, enable the new one. The
    // rollback repeats them after putting the old service file back.
    EXPECT_EQ(um.changes(), (std::vector<std::string>{
                                "--user disable --now com.quiltmark.attention-tick.timer",
                                "--user daemon-reload",
                                "--user enable --now com.quiltmark.attention-tick.timer",
                                // the rollback
                                "--user disable --now com.quiltmark.attention-tick.timer",
                                "--user daemon-reload",
                                "--user enable --now com.quiltmark.attention-tick.timer",
                            }));
    // Rollback leaves the home exactly as the snapshot recorded it.
    EXPECT_EQ(diff(original, snapshot(um.home)), "");
    EXPECT_TRUE(um.enabled(tick + ".timer"));
}
