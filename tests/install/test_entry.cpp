#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "core/base/json.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/install/entry.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/manifest.hpp"
#include "core/install/systemd.hpp"
#include "core/base/text.hpp"
#include "tests/support/snapshot.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install::io;
namespace fs = std::filesystem;
using install::Component;

namespace {

const std::string resources = std::string(QM_BUNDLE_DIR) + "/Contents/Resources";
const std::string fixtures_bin = std::string(QM_TEST_FIXTURES) + "/bin";

// A temp home with the user's own login rc and Claude settings, the bundle's
// shipped sources, and a recording stand-in for the host's agent controller
// (launchctl, or systemctl on Linux).
struct Machine {
    test::TempDir dir{"qment"};
    std::string home = dir / "home";
    std::string apps = dir / "Applications";
    test::ScopedEnv env;

    Machine() {
        fs::create_directories(home);
        fs::create_directories(apps + "/Ghostty.app");
        fs::create_directories(dir / "state");
        test::write_file(dir / "bin/ctl-fake",
                         test::read_file(fixtures_bin + (host::is_macos ? "/fake-launchctl" : "/fake-systemctl")),
                         0755);
        test::write_file(home + "/.zprofile", "export EDITOR=vi\n", 0644);
        test::write_file(home + "/.claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n", 0600);
        env.set("HOME", home);
        env.set("SHELL", "/bin/zsh");
        env.set("QM_INSTALL_SOURCE", resources + "/scripts");
        env.set("QM_INSTALL_SKILLS", resources + "/skills");
        env.set("QM_INSTALL_QM", resources + "/qm");
        env.set("QM_INSTALL_APPS", apps);
        env.set(install::launchd::program_variable, dir / "bin/ctl-fake");
        env.set("QM_FAKE_STATE", dir / "state");
        env.set("QM_FAKE_LOG", dir / "ctl.log");
        env.set("PATH", "/usr/bin:/bin");
    }
    Ctx ctx() const {
        auto c = Ctx::from_env();
        EXPECT_TRUE(c.has_value()) << c.error();
        return *c;
    }
};

using test::snapshot;
using test::Snapshot;

TEST(SetupEntry, ComponentNamesSplitTrimAndAll) {
    using install::Components;
    const std::string known =
        " (known: worktree, skip-permission-prompt, snap, dictate, notify, tick, mcp, completions, all)";
    const Components every{Component::Worktree, Component::SkipPermissionPrompt, Component::Snap,
                           Component::Dictate,  Component::Notify, Component::Tick, Component::Mcp,
                           Component::Completions};
    struct Case {
        std::vector<std::string> names;
        Components want;
        std::string error;  // when it stops
    };
    const std::vector<Case> cases = {
        {{"notify,tick", " mcp "}, {Component::Notify, Component::Tick, Component::Mcp}, ""},
        {{"\tsnap\n,\r\ndictate"}, {Component::Snap, Component::Dictate}, ""},
        // Empty pieces name nothing, wherever the commas leave them.
        {{"", ",", " , ", ",notify,,tick,"}, {Component::Notify, Component::Tick}, ""},
        {{"tick,tick", "tick"}, {Component::Tick}, ""},
        // The first piece that names no component stops, whole as it was given.
        {{"notify", "Tick"}, {}, "unknown component 'Tick'" + known},
        {{"notify tick"}, {}, "unknown component 'notify tick'" + known},
        {{"tick,nope,mcp"}, {}, "unknown component 'nope'" + known},
        {{"notify;tick"}, {}, "unknown component 'notify;tick'" + known},
        {{"all,", "tick"}, every, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_components(c.names);
        const std::string shown = ::testing::PrintToString(c.names);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << shown;
            EXPECT_EQ(got.error(), c.error) << shown;
        } else {
            ASSERT_TRUE(got) << shown << ": " << got.error();
            EXPECT_EQ(*got, c.want) << shown;
        }
    }
}

TEST(SetupEntry, PreviewInstallStaleAndUninstall) {
    Machine m;
    Snapshot original = snapshot(m.home);
    EXPECT_EQ(setup_status(m.home).state, install::NeedState::Fresh);

    install::Components want{Component::Tick, Component::Mcp};
    auto preview = setup_preview(m.ctx(), want);
    ASSERT_FALSE(preview.error.has_value()) << *preview.error;
    ASSERT_TRUE(preview.plan.has_value());
    EXPECT_FALSE(preview.blocked);
    EXPECT_FALSE(preview.plan->empty);
    std::string fp = preview.plan->fingerprint;

    // The home changes under the preview: "stale", with the plan of now, and nothing written.
    test::write_file(m.home + "/.zprofile", "export EDITOR=vi\nexport PAGER=less\n", 0644);
    original = snapshot(m.home);
    auto stale = setup_install(m.ctx(), want, fp);
    ASSERT_EQ(stale.result, InstallOutcome::Variant::Stale);
    ASSERT_TRUE(stale.preview && stale.preview->plan);
    EXPECT_NE(stale.preview->plan->fingerprint, fp);
    EXPECT_EQ(snapshot(m.home), original);
    EXPECT_EQ(json::dump(to_json(stale)).substr(0, 30), "{\"result\":\"stale\",\"preview\":{\"");

    fp = stale.preview->plan->fingerprint;
    auto done = setup_install(m.ctx(), want, fp);
    ASSERT_EQ(done.result, InstallOutcome::Variant::Installed)
        << json::dump(to_json(done));
    EXPECT_FALSE(done.nothing_to_do);
    EXPECT_EQ(setup_status(m.home).state, install::NeedState::Current);
    EXPECT_NE(test::read_file(m.dir / "ctl.log").find(host::is_macos ? "bootstrap" : "enable --now"),
              std::string::npos);

    // A second preview plans nothing; the old fingerprint is stale now.
    auto again = setup_preview(m.ctx(), {});
    ASSERT_TRUE(again.plan.has_value());
    EXPECT_TRUE(again.plan->empty) << json::dump(install::to_json(*again.plan));
    EXPECT_EQ(setup_install(m.ctx(), {}, fp).result, InstallOutcome::Variant::Stale);
    auto nothing = setup_install(m.ctx(), {}, again.plan->fingerprint);
    EXPECT_EQ(nothing.result, InstallOutcome::Variant::Installed);
    EXPECT_TRUE(nothing.nothing_to_do);

    // The user edits the login rc after the install; uninstall keeps that line.
    test::write_file(m.home + "/.zprofile", test::read_file(m.home + "/.zprofile") + "alias g=git\n", 0644);
    auto out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    Snapshot expect = original;
    expect["/.zprofile"].data += "alias g=git\n";
    EXPECT_EQ(snapshot(m.home), expect);
}

TEST(SetupEntry, CompanionAppsAreCopiedRecordedAndTakenOutWithTheirStore) {
    Machine m;
    Snapshot original = snapshot(m.home);
    const std::string apps = app_data_dir(m.home);
    const std::string helpers = std::string(QM_BUNDLE_DIR) + "/Contents/Helpers/";
    auto set_up = [&] {
        auto preview = setup_preview(m.ctx(), {Component::Notify});
        ASSERT_TRUE(preview.plan.has_value()) << preview.error.value_or("");
        auto done = setup_install(m.ctx(), {Component::Notify}, preview.plan->fingerprint);
        ASSERT_EQ(done.result, InstallOutcome::Variant::Installed) << json::dump(to_json(done));
        for (const auto& line : install::printed(done.messages)) EXPECT_FALSE(line.starts_with("warning")) << line;
    };
    set_up();

    // Both apps are copies of the bundle's, recorded by their executables.
    auto manifest = load_manifest(m.home);
    ASSERT_TRUE(manifest.has_value());
    for (std::string name : {"QuiltmarkNotify", "QuiltmarkPill"}) {
        std::string exe = name + ".app/Contents/MacOS/" + name;
        std::string bytes = test::read_file(apps + "/" + exe);
        EXPECT_EQ(bytes, test::read_file(helpers + exe)) << name;
        auto r = std::find_if(manifest->records.begin(), manifest->records.end(),
                              [&](const install::Record& x) { return x.path == apps + "/" + name + ".app"; });
        ASSERT_NE(r, manifest->records.end()) << name;
        EXPECT_EQ(r->kind, install::Kind::Bundle);
        EXPECT_EQ(r->after_sha256, install::sha256_hex(bytes)) << name;
    }
    // A copy keeps the executable's time, so the notify app is not stale.
    auto again = setup_preview(m.ctx(), {});
    ASSERT_TRUE(again.plan.has_value());
    EXPECT_TRUE(again.plan->empty) << json::dump(install::to_json(*again.plan));

    // A hook runs the notify app, which makes its banner store on the way
    // (no session bus answers here, so no banner shows).
    int code = 0;
    test::sh("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (m.dir / "no-bus") + " '" + apps +
                 "/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify' --title t --body b 2>/dev/null",
             &code);
    const std::string store = apps + "/" + host::banner_store;
    if (!host::is_macos) {
        ASSERT_TRUE(fs::is_directory(store));
    }

    auto out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(snapshot(m.home), original);

    // The user puts a pill of their own in place of the installed one: the
    // uninstall leaves it, says so, and takes out everything else.
    set_up();
    std::string pill = apps + "/QuiltmarkPill.app";
    test::write_file(pill + "/Contents/MacOS/QuiltmarkPill", "#!/bin/sh\nexec my-pill\n", 0755);
    auto preview = install::uninstall_preview(m.home);
    install::UndoView note{"note", "", pill + " changed since install; left as is"};
    EXPECT_NE(std::find(preview.steps.begin(), preview.steps.end(), note), preview.steps.end());
    out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(test::read_file(pill + "/Contents/MacOS/QuiltmarkPill"), "#!/bin/sh\nexec my-pill\n");
    EXPECT_FALSE(fs::exists(apps + "/QuiltmarkNotify.app"));
    EXPECT_FALSE(fs::exists(manifest_path(m.home)));
}

// What login bash has on its PATH in this home: it reads the first of
// ~/.bash_profile, ~/.bash_login and ~/.profile that it can open.
std::string login_bash_path(const std::string& home) {
    auto c = proc::cmd("/bin/bash", {"-l", "-c", "printf %s \"$PATH\""});
    c.env = {{"HOME", home}, {"BASH_ENV", std::nullopt}, {"ENV", std::nullopt}};
    c.input = proc::Input::null;
    c.timeout = std::chrono::seconds(30);
    auto out = proc::run(c);
    EXPECT_TRUE(out && out->ok()) << (out ? out->err : std::string(out.error()));
    return out ? out->out : "";
}

TEST(SetupEntry, BashLoginRcComesBackAsItWas) {
    struct Case {
        std::map<std::string, std::string> own;    // the user's files, by name under HOME
        std::map<std::string, std::string> links;  // the user's links: name -> target
        std::string edited;                        // the one the PATH line goes into
    };
    const std::string profile = host::is_macos ? ".bash_profile" : ".profile";
    const std::string sources_bashrc = ". \"$HOME/.bashrc\"\n";
    std::vector<Case> cases{
        {{{".profile", sources_bashrc}}, {}, profile},
        {{}, {}, profile},
        {{{".bash_profile", "export EDITOR=vi\n"}, {".profile", sources_bashrc}}, {}, ".bash_profile"},
    };
    if (!host::is_macos) {
        // The line goes where login bash will read it: into the first rc it opens.
        cases.push_back({{{".bash_login", "export EDITOR=vi\n"}}, {}, ".bash_login"});
        cases.push_back({{{".bash_login", "export EDITOR=vi\n"}, {".profile", sources_bashrc}}, {}, ".bash_login"});
        // A dangling link is no rc to bash: it is not brought to life, where it
        // would hide ~/.profile and the ~/.bashrc that one reads.
        cases.push_back({{{"dotfiles/README", "my dotfiles\n"}, {".profile", sources_bashrc}},
                         {{".bash_profile", "dotfiles/bash_profile"}},
                         ".profile"});
        cases.push_back({{{"dotfiles/README", "my dotfiles\n"}}, {{".bash_profile", "dotfiles/bash_profile"}}, ".profile"});
        // A live link into a dotfiles folder is the rc: written through, and
        // the file it leads to is what uninstall gives back.
        cases.push_back({{{"dotfiles/profile", sources_bashrc}}, {{".profile", "dotfiles/profile"}}, ".profile"});
        cases.push_back({{{"dotfiles/README", "my dotfiles\n"}, {".bash_login", "export EDITOR=vi\n"}},
                         {{".bash_profile", "dotfiles/bash_profile"}},
                         ".bash_login"});
    }
    for (const auto& c : cases) {
        Machine m;
        fs::remove(m.home + "/.zprofile");
        m.env.set("SHELL", "/bin/bash");
        for (const auto& [name, text] : c.own) test::write_file(m.home + "/" + name, text, 0644);
        for (const auto& [name, target] : c.links) fs::create_symlink(target, m.home + "/" + name);
        Snapshot original = snapshot(m.home);
        auto preview = setup_preview(m.ctx(), {});
        ASSERT_TRUE(preview.plan.has_value()) << c.edited;
        auto done = setup_install(m.ctx(), {}, preview.plan->fingerprint);
        ASSERT_EQ(done.result, InstallOutcome::Variant::Installed) << json::dump(to_json(done));
        EXPECT_NE(test::read_file(m.home + "/" + c.edited).find(".local/bin"), std::string::npos) << c.edited;
        for (std::string other : {".bash_profile", ".bash_login", ".profile"}) {
            if (other != c.edited) {
                EXPECT_EQ(fs::exists(m.home + "/" + other), c.own.contains(other)) << other;
            }
        }
        if (!host::is_macos) {
            std::string path = login_bash_path(m.home);
            EXPECT_NE((":" + path + ":").find(":" + m.home + "/.local/bin:"), std::string::npos)
                << c.edited << ": " << path;
        }
        auto out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
        EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
        EXPECT_EQ(snapshot(m.home), original) << c.edited;
    }
}

// The rc lives in a dotfiles folder and ~/.zprofile links to it: install,
// the user adds a line there, install again with another component,
// uninstall. The link stays, the user's line stays, nothing of ours is left.
TEST(SetupEntry, ALinkedRcKeepsTheUsersLineThroughAReinstall) {
    Machine m;
    const std::string real = m.home + "/dotfiles/zprofile", mine = "export GOPATH=$HOME/go\n";
    test::write_file(real, "export EDITOR=vi\n", 0644);
    fs::remove(m.home + "/.zprofile");
    fs::create_symlink("dotfiles/zprofile", m.home + "/.zprofile");
    auto install = [&](const Components& wanted) {
        auto preview = setup_preview(m.ctx(), wanted);
        ASSERT_TRUE(preview.plan.has_value());
        auto done = setup_install(m.ctx(), wanted, preview.plan->fingerprint);
        ASSERT_EQ(done.result, InstallOutcome::Variant::Installed) << json::dump(to_json(done));
    };
    install({});
    ASSERT_NE(test::read_file(real).find(".local/bin"), std::string::npos);
    test::write_file(real, test::read_file(real) + mine, 0644);
    install({Component::Completions});
    auto out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_TRUE(fs::is_symlink(m.home + "/.zprofile"));
    EXPECT_EQ(test::read_file(real), "export EDITOR=vi\n" + mine);
}

// The calls of the recording systemctl that change what runs.
std::vector<std::string> agent_calls(const Machine& m) {
    std::vector<std::string> out;
    if (!fs::exists(m.dir / "ctl.log")) return out;
    for (auto& l : split_lines(test::read_file(m.dir / "ctl.log")))
        if (!l.starts_with("--user is-") && l != "--user show-environment") out.push_back(l);
    return out;
}

std::vector<std::string> service_paths(const SetupPreview& v) {
    std::vector<std::string> out;
    for (const auto& c : v.plan->services) out.push_back(c.path);
    return out;
}

const std::string no_manager_note =
    "no systemd user manager answers (systemctl --user), so the background jobs are written but not started";

TEST(SetupEntry, AgentsAreSystemdUserUnitsOnLinux) {
    if (host::is_macos) GTEST_SKIP() << "launch agents are property lists here";
    Machine m;
    fs::create_directories(m.apps + "/Murmur.app");
    Snapshot original = snapshot(m.home);
    const install::Components want{Component::Dictate, Component::Tick};
    auto preview = setup_preview(m.ctx(), want);
    ASSERT_TRUE(preview.plan.has_value()) << preview.error.value_or("");
    EXPECT_FALSE(preview.launchd_skipped);
    EXPECT_EQ(service_paths(preview), (std::vector<std::string>{
                                          "~/.config/systemd/user/io.quiltmark.dictate.service",
                                          "~/.config/systemd/user/com.quiltmark.attention-tick.timer"}));
    auto done = setup_install(m.ctx(), want, preview.plan->fingerprint);
    ASSERT_EQ(done.result, InstallOutcome::Variant::Installed) << json::dump(to_json(done));
    EXPECT_TRUE(done.messages.empty()) << json::dump(to_json(done));
    const std::string user = m.home + "/.config/systemd/user/";
    EXPECT_EQ(test::read_file(user + "com.quiltmark.attention-tick.service"), install::systemd::tick_service(m.home));
    EXPECT_EQ(test::read_file(user + "com.quiltmark.attention-tick.timer"), install::systemd::tick_timer());
    EXPECT_EQ(test::read_file(user + "io.quiltmark.dictate.service"), install::systemd::dictate_service(m.home));
    // Whatever ran under the agent's name stops, the unit files are read anew, the unit starts.
    EXPECT_EQ(agent_calls(m), (std::vector<std::string>{
                                  "--user disable --now io.quiltmark.dictate.service",
                                  "--user daemon-reload",
                                  "--user enable --now io.quiltmark.dictate.service",
                                  "--user disable --now com.quiltmark.attention-tick.timer",
                                  "--user daemon-reload",
                                  "--user enable --now com.quiltmark.attention-tick.timer",
                              }));
    // Recorded as the property lists are: each unit file, then the agent by
    // its label and the unit it enabled.
    auto manifest = load_manifest(m.home);
    ASSERT_TRUE(manifest.has_value());
    std::vector<std::string> agents;
    for (const auto& r : manifest->records) {
        if (r.path.starts_with(user)) agents.push_back(r.path.substr(user.size()) + " " + r.label.value_or("file"));
    }
    EXPECT_EQ(agents, (std::vector<std::string>{
                          "io.quiltmark.dictate.service file",
                          "io.quiltmark.dictate.service io.quiltmark.dictate",
                          "com.quiltmark.attention-tick.service file",
                          "com.quiltmark.attention-tick.timer file",
                          "com.quiltmark.attention-tick.timer com.quiltmark.attention-tick",
                      }));

    // Both answer enabled and active: a second preview plans nothing.
    auto again = setup_preview(m.ctx(), {});
    ASSERT_TRUE(again.plan.has_value());
    EXPECT_TRUE(again.plan->empty) << json::dump(install::to_json(*again.plan));

    // Uninstall disables and stops both, then takes out what the install made.
    fs::remove(m.dir / "ctl.log");
    auto out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(agent_calls(m), (std::vector<std::string>{
                                  "--user disable --now io.quiltmark.dictate.service",
                                  "--user disable --now com.quiltmark.attention-tick.timer",
                              }));
    EXPECT_TRUE(fs::is_empty(m.dir / "state/enabled"));
    EXPECT_EQ(snapshot(m.home), original);
}

// CI and containers: systemctl is there, but no user manager answers. The
// units are written and recorded, the loads reported skipped, and the next
// preview has nothing left to do.
TEST(SetupEntry, WithNoUserManagerTheAgentsAreSkippedOnce) {
    if (host::is_macos) GTEST_SKIP() << "launch agents are property lists here";
    Machine m;
    fs::create_directories(m.apps + "/Murmur.app");
    test::write_file(m.dir / "state/no-manager", "");
    Snapshot original = snapshot(m.home);
    const install::Components want{Component::Dictate, Component::Tick};
    auto preview = setup_preview(m.ctx(), want);
    ASSERT_TRUE(preview.plan.has_value()) << preview.error.value_or("");
    EXPECT_EQ(preview.plan->services.size(), 2u);
    EXPECT_FALSE(preview.launchd_skipped);  // that one says HOME is not the login home
    EXPECT_EQ(std::count(preview.plan->notes.begin(), preview.plan->notes.end(), no_manager_note), 1);
    auto done = setup_install(m.ctx(), want, preview.plan->fingerprint);
    ASSERT_EQ(done.result, InstallOutcome::Variant::Installed) << json::dump(to_json(done));
    EXPECT_EQ(install::printed(done.messages),
              (std::vector<std::string>{
                  "skipped  systemctl --user enable --now io.quiltmark.dictate.service (no systemd user manager "
                  "answers)",
                  "skipped  systemctl --user enable --now com.quiltmark.attention-tick.timer (no systemd user "
                  "manager answers)"}));
    EXPECT_TRUE(fs::exists(m.home + "/.config/systemd/user/com.quiltmark.attention-tick.timer"));
    EXPECT_EQ(agent_calls(m), std::vector<std::string>{});

    auto again = setup_preview(m.ctx(), {});
    ASSERT_TRUE(again.plan.has_value());
    EXPECT_TRUE(again.plan->empty) << json::dump(install::to_json(*again.plan));
    EXPECT_TRUE(again.plan->notes.empty() || again.plan->notes.back() != no_manager_note);

    auto out = install::uninstall_apply(m.home, services(install::launchd::Launchctl::from_ctx(m.ctx()), m.home));
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(install::printed(out.messages),
              (std::vector<std::string>{
                  "skipped  systemctl --user disable --now io.quiltmark.dictate.service (no systemd user manager "
                  "answers)",
                  "skipped  systemctl --user disable --now com.quiltmark.attention-tick.timer (no systemd user "
                  "manager answers)",
                  "uninstalled."}));
    EXPECT_EQ(agent_calls(m), std::vector<std::string>{});
    EXPECT_EQ(snapshot(m.home), original);
}

// An enable that fails is a warning with the command to run by hand; the
// next preview plans that load again, and only that.
TEST(SetupEntry, AFailedEnableIsAWarningAndIsPlannedAgain) {
    if (host::is_macos) GTEST_SKIP() << "launch agents are property lists here";
    Machine m;
    test::write_file(m.dir / "state/enable-codes", "1\n");
    auto preview = setup_preview(m.ctx(), {Component::Tick});
    ASSERT_TRUE(preview.plan.has_value()) << preview.error.value_or("");
    auto done = setup_install(m.ctx(), {Component::Tick}, preview.plan->fingerprint);
    ASSERT_EQ(done.result, InstallOutcome::Variant::Installed) << json::dump(to_json(done));
    EXPECT_EQ(install::printed(done.messages),
              std::vector<std::string>{
                  "warning  could not enable com.quiltmark.attention-tick.timer (exit 1 (Failed to enable unit: Unit "
                  "com.quiltmark.attention-tick.timer failed to load properly)); run: systemctl --user enable --now "
                  "com.quiltmark.attention-tick.timer"});
    auto again = setup_preview(m.ctx(), {});
    ASSERT_TRUE(again.plan.has_value());
    EXPECT_EQ(service_paths(again), std::vector<std::string>{"~/.config/systemd/user/com.quiltmark.attention-tick.timer"});
    const auto& v = *again.plan;
    EXPECT_EQ(v.created.size() + v.changed.size() + v.links.size() + v.dirs.size() + v.builds.size(), 0u);
}

TEST(SetupEntry, TheCommandsHoldTheInstallerLockWhileTheyWork) {
    Machine m;
    // A controller that, while the install runs, asks whether another
    // process could take the installer lock.
    std::string lock = app_data_dir(m.home) + "/install.lock";
    test::write_file(m.dir / "bin/ctl-fake",
                     "#!/bin/sh\nif flock -n '" + lock + "' true; then echo free; else echo held; fi >> '" +
                         (m.dir / "lock.log") + "'\nexit 0\n",
                     0755);
    auto preview = screen_preview({"tick"});
    ASSERT_TRUE(preview.has_value());
    ASSERT_TRUE(preview->plan.has_value()) << preview->error.value_or("");
    auto done = screen_install({"tick"}, preview->plan->fingerprint);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->result, InstallOutcome::Variant::Installed) << json::dump(to_json(*done));
    auto log = test::read_file(m.dir / "lock.log");
    EXPECT_NE(log.find("held"), std::string::npos);
    EXPECT_EQ(log.find("free"), std::string::npos);
    // And it is free again afterwards.
    EXPECT_EQ(test::sh("flock -n '" + lock + "' true && echo free"), "free\n");
}

TEST(SetupEntry, RefusalsChangeNothing) {
    Machine m;
    // Without a terminal or tmux on PATH (Ghostty, on a Mac), a required row fails.
    fs::remove_all(m.apps + "/Ghostty.app");
    m.env.set("PATH", m.dir / "state");
    Snapshot original = snapshot(m.home);
    auto preview = setup_preview(m.ctx(), {});
    EXPECT_TRUE(preview.blocked);
    EXPECT_FALSE(preview.plan.has_value());
    EXPECT_EQ(preview.error, "required prerequisites are missing (above); nothing was changed");
    auto refused = setup_install(m.ctx(), {}, "x");
    EXPECT_EQ(refused.result, InstallOutcome::Variant::Refused);
    EXPECT_EQ(refused.error, "required prerequisites are missing (above); nothing was changed");

    // An unreadable manifest: shown in the preview, refused by the install.
    fs::create_directories(m.apps + "/Ghostty.app");
    m.env.set("PATH", "/usr/bin:/bin");
    test::write_file(manifest_path(m.home), "[");
    original = snapshot(m.home);
    auto bad = setup_preview(m.ctx(), {Component::Tick});
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_NE(bad.error->find("unreadable manifest"), std::string::npos);
    EXPECT_TRUE(bad.checks.empty());
    EXPECT_TRUE(bad.components[5].selected);
    EXPECT_EQ(setup_install(m.ctx(), {}, "x").result, InstallOutcome::Variant::Refused);
    EXPECT_EQ(setup_status(m.home).state, install::NeedState::Current);
    EXPECT_EQ(snapshot(m.home), original);

    // A bad HOME fails the commands with its text; the status answers "current".
    m.env.set("HOME", "relative");
    EXPECT_EQ(screen_status().state, install::NeedState::Current);
    EXPECT_EQ(screen_preview({}).error(), bad_home);
    EXPECT_EQ(screen_uninstall().error(), bad_home);
    m.env.set("HOME", m.home);
    EXPECT_EQ(screen_preview({"nope"}).error().substr(0, 26), "unknown component 'nope' (");
}

TEST(SetupEntry, AUsersOwnQmStaysAndTheChecksSayWhy) {
    const install::Check row{"~/.local/bin/qm is yours (not a link); the app leaves it as is", false, false,
                             "move it aside, then start the app again to link its qm there"};
    auto has_row = [&](const SetupPreview& p) { return std::find(p.checks.begin(), p.checks.end(), row) != p.checks.end(); };
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        Machine m;
        std::string qm = m.home + "/.local/bin/qm";
        if (folder) fs::create_directories(qm + "/inside");
        else test::write_file(qm, "#!/bin/sh\necho mine\n", 0755);
        Snapshot original = snapshot(m.home);
        auto preview = setup_preview(m.ctx(), {});
        EXPECT_TRUE(has_row(preview));
        EXPECT_EQ(snapshot(m.home), original);
    }
    // Nothing there, or a link: nothing to say.
    Machine m;
    EXPECT_FALSE(has_row(setup_preview(m.ctx(), {})));
    fs::create_directories(m.home + "/.local/bin");
    fs::create_symlink("/usr/bin/true", m.home + "/.local/bin/qm");
    EXPECT_FALSE(has_row(setup_preview(m.ctx(), {})));
}

// A home the installer cannot name is refused with the reason.
TEST(SetupEntry, AHomeThatCannotBeNamedIsRefusedWithItsReason) {
    Machine m;
    std::string newline = m.dir / "a\nb";
    fs::create_directories(newline);
    m.env.set("HOME", newline);
    auto pv = setup_preview(m.ctx(), {});
    EXPECT_EQ(pv.error, "the home folder " + debug_quote(newline) +
                            " holds a control character; hook commands cannot name it. Nothing was changed.");
    m.env.set("HOME", m.dir / "h\xff");
    EXPECT_EQ(screen_preview({}).error(), "HOME is not valid UTF-8");
    EXPECT_EQ(screen_uninstall().error(), "HOME is not valid UTF-8");
}

TEST(SetupEntry, NoJobRunsWithoutTheInstallerLock) {
    Machine m;
    // A file where the application data folder goes: the lock file cannot be made.
    fs::create_directories(m.home + "/Library/Application Support");
    test::write_file(app_data_dir(m.home), "in the way\n");
    Snapshot original = snapshot(m.home);
    std::string refused = "cannot take the installer lock " + app_data_dir(m.home) +
                          "/install.lock (Not a directory (os error 20)); nothing was changed";
    EXPECT_EQ(screen_preview({"tick"}).error(), refused);
    EXPECT_EQ(screen_install({"tick"}, "x").error(), refused);
    EXPECT_EQ(screen_uninstall_preview().error(), refused);
    EXPECT_EQ(screen_uninstall().error(), refused);
    EXPECT_EQ(snapshot(m.home), original);
}

}  // namespace
