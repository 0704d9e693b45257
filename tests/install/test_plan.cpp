// The set-up plan against a temp home and the bundle's own installer sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/host.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/install/apps.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/plan.hpp"
#include "core/install/views.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
using install::io::Entry;
namespace fs = std::filesystem;

namespace {

const std::string bundle_resources = std::string(QM_BUNDLE_DIR) + "/Contents/Resources";
const std::string source = bundle_resources + "/scripts";
const std::string skills = bundle_resources + "/skills";

struct Home {
    test::TempDir dir{"qmp"};
    std::set<std::string> loaded;
    launchd::Form form = launchd::Form::Launchd;
    std::string path() const { return dir.path(); }
    std::string operator/(const std::string& rel) const { return dir / rel; }

    Env env(std::string shell = "/bin/zsh") {
        Env e;
        e.qm_link = QmLink::link("/opt/qm/Contents/Resources/qm");
        e.home = path();
        e.shell = std::move(shell);
        e.source = source;
        e.tmux_target = "/opt/qm/Contents/Resources/qm-tmux";
        e.skills = skills;
        e.shim_callers = install::io::shim_callers(path());
        e.completion = "#compdef qm\n_qm() { }\n";
        e.loaded = [this](const std::string& label, const std::string&) { return loaded.contains(label); };
        e.agents = form;
        return e;
    }
};

Result<Plan> plan(Home& h, const Components& sel, std::string shell = "/bin/zsh") {
    return plan_install(h.env(std::move(shell)), sel, install::io::read_entry);
}

// Carries a plan out the simple way: what an install leaves on disk.
void simulate_apply(const Plan& p, Home& h) {
    for (const auto& c : p.changes) {
        if (std::holds_alternative<op::Mkdir>(c.op)) {
            fs::create_directories(c.path);
        } else if (auto w = std::get_if<op::Write>(&c.op)) {
            test::write_file(c.path, w->bytes, w->mode);
            ::chmod(c.path.c_str(), w->mode);
        } else if (auto l = std::get_if<op::Symlink>(&c.op)) {
            fs::remove(c.path);
            fs::create_symlink(l->target, c.path);
        } else if (auto d = std::get_if<op::Launchd>(&c.op)) {
            h.loaded.insert(d->label);
        } else if (std::holds_alternative<op::Build>(c.op)) {
            std::string exe = c.path + "/Contents/MacOS/" + fs::path(c.path).stem().string();
            test::write_file(exe, "built", 0755);
        }
    }
}

std::vector<std::string> paths_of(const Plan& p, std::string_view home) {
    std::vector<std::string> out;
    for (const auto& c : p.changes) out.push_back(tilde(c.path, home));
    return out;
}

bool has_note(const Plan& p, std::string_view text) {
    return std::find(p.notes.begin(), p.notes.end(), text) != p.notes.end();
}

const Change* change_at(const Plan& p, const std::string& path) {
    for (const auto& c : p.changes)
        if (c.path == path) return &c;
    return nullptr;
}

const Components all(all_components.begin(), all_components.end());

}  // namespace

TEST(Plan, FreshHomeInStepOrderThenNothingAfterInstall) {
    Home h;
    fs::create_directories(h / ".codex");
    test::write_file(h / ".codex/config.toml", "model = \"o3\"\n");
    auto p = plan(h, all);
    ASSERT_TRUE(p) << p.error();
    // Step order: qm link, scripts, skills, tmux link, codex, claude.json, codex hooks, apps,
    // settings, Ghostty, login rc, completion, app data, agents.
    std::vector<std::string> want = {
        "~/.local",
        "~/.local/bin",
        "~/.local/bin/qm",
        "~/.claude",
        "~/.claude/scripts",
        "~/.claude/skills",
        "~/.claude/skills/quiltmark",
        "~/.claude/skills/quiltmark/SKILL.md",
        "~/.agents",
        "~/.agents/skills",
        "~/.agents/skills/quiltmark",
        "~/.agents/skills/quiltmark/SKILL.md",
        "~/.local/bin/tmux",
        "~/.codex/config.toml",
        "~/.claude.json",
        "~/.codex/hooks.json",
        "~/Library",
        "~/Library/Application Support",
        "~/Library/Application Support/quiltmark",
        "~/Library/Application Support/quiltmark/QuiltmarkNotify.app",
        "~/Library/Application Support/quiltmark/QuiltmarkPill.app",
        "~/.claude/settings.json",
        "~/.config",
        "~/.config/ghostty",
        "~/.config/ghostty/config",
        "~/.zprofile",
        "~/.local/share",
        "~/.local/share/zsh",
        "~/.local/share/zsh/site-functions",
        "~/.local/share/zsh/site-functions/_qm",
        "~/.claude/qm-dictate",
        "~/Library/LaunchAgents",
        "~/Library/LaunchAgents/io.quiltmark.dictate.plist",
        "~/Library/LaunchAgents/io.quiltmark.dictate.plist",
        "~/Library/LaunchAgents/com.quiltmark.attention-tick.plist",
        "~/Library/LaunchAgents/com.quiltmark.attention-tick.plist",
    };
    // Without Murmur the dictate agent is not planned.
    std::erase_if(want, [](const std::string& s) { return s.find("dictate") != std::string::npos; });
    EXPECT_EQ(paths_of(*p, h.path()), want);
    EXPECT_TRUE(has_note(*p, "dictate: Murmur.app not installed; scripts copied, watcher not loaded"));
    EXPECT_TRUE(has_note(*p, "codex will ask to trust the changed hook once, at its next start"));

    // config.toml gets both of qm's parts; hooks.json is the fragment as it stands.
    auto toml = change_at(*p, h / ".codex/config.toml");
    ASSERT_TRUE(toml);
    EXPECT_EQ(toml->why, "codex notify -> qm attention hook codex-notify (the add side); codex MCP server: qm mcp");
    EXPECT_EQ(toml->undo, Undo::CodexToml);
    EXPECT_NE(std::get<op::Write>(toml->op).bytes.find("[mcp_servers.quiltmark]"), std::string::npos);
    auto hooks = change_at(*p, h / ".codex/hooks.json");
    ASSERT_TRUE(hooks);
    std::string frag = test::read_file(source + "/dotfiles/codex-hooks-fragment.json");
    std::string home_json = h.path();
    for (size_t i; (i = frag.find("__HOME__")) != std::string::npos;) frag.replace(i, 8, home_json);
    EXPECT_EQ(std::get<op::Write>(hooks->op).bytes, frag);

    auto build = change_at(*p, h / "Library/Application Support/quiltmark/QuiltmarkNotify.app");
    ASSERT_TRUE(build);
    EXPECT_EQ(std::get<op::Build>(build->op), (op::Build{"QuiltmarkNotify", source}));
    EXPECT_EQ(build->why, "branded banners and the chime");

    simulate_apply(*p, h);
    auto again = plan(h, all);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(paths_of(*again, h.path()), std::vector<std::string>{});
}

TEST(Plan, RefusedQmLinkStopsPlanning) {
    Home h;
    Env e = h.env();
    e.qm_link = QmLink::refuse(h / ".local/bin/qm");
    auto p = plan_install(e, {}, install::io::read_entry);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with(h / ".local/bin/qm" + " cannot answer `qm attention door`"));
    EXPECT_TRUE(p.error().ends_with("or point that link at this qm, then re-run."));
    EXPECT_NE(p.error().find("Nothing was changed. Rebuild the app ("), std::string::npos);
    // A whole text of its own: the caller adds no second full stop.
    EXPECT_EQ(p.error().kind, Errc::refused);
}

TEST(Plan, HardStopsForSharedFilesAndMissingFragments) {
    // Both JSON files qm merges hooks into stop the plan the same way.
    struct Case {
        std::string rel;
        std::optional<std::string> bytes;  // none: a folder in place of the file
        std::string want;                  // after the file's path
    };
    const std::vector<Case> cases = {
        {".claude/settings.json", std::nullopt, " is not a file"},
        {".claude/settings.json", R"({"hooks": "x"})", ": \"hooks\" is not an object; left alone"},
        {".codex/hooks.json", std::nullopt, " is not a file"},
        {".codex/hooks.json", R"({"hooks": "x"})", ": \"hooks\" is not an object; left alone"},
    };
    for (const auto& c : cases) {
        Home h;
        if (c.bytes) test::write_file(h / c.rel, *c.bytes);
        else fs::create_directories(h / c.rel);
        auto p = plan(h, {});
        ASSERT_FALSE(p) << c.rel;
        EXPECT_EQ(p.error(), h / c.rel + c.want);
    }
    {
        Home h;
        test::write_file(h / ".config/ghostty/config",
                         "# --- quiltmark-managed (do not edit between markers; setup.sh re-applies on re-run) ---\n");
        auto p = plan(h, {});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), h / ".config/ghostty/config" +
                                 ": quiltmark-managed block has a begin marker and no end marker; fix it by hand");
    }
    {
        Home h;
        test::TempDir src;
        Env e = h.env();
        e.source = src.path();
        auto p = plan_install(e, {}, install::io::read_entry);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), "source file missing: " + src.path() + "/dotfiles/claude-settings-fragment.json");
        test::write_file(src / "dotfiles/claude-settings-fragment.json", "{nope");
        p = plan_install(e, {}, install::io::read_entry);
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().starts_with("internal: claude-settings-fragment.json is not valid JSON: "));
    }
}

TEST(Plan, GhosttyBlockWithoutItsFinalNewlineIsRewritten) {
    Home h;
    std::string block = test::read_file(source + "/dotfiles/ghostty-keybinds-fragment.txt");
    ASSERT_TRUE(block.ends_with('\n'));
    test::write_file(h / ".config/ghostty/config", "font-size = 14\n" + block.substr(0, block.size() - 1));
    auto p = plan(h, {});
    ASSERT_TRUE(p) << p.error();
    auto c = change_at(*p, h / ".config/ghostty/config");
    ASSERT_TRUE(c);
    EXPECT_EQ(std::get<op::Write>(c->op).bytes, "font-size = 14\n" + block);
    auto v = plan_view(*p, h.path());
    auto row = std::find_if(v.changed.begin(), v.changed.end(),
                            [](const ChangeView& cv) { return cv.path == "~/.config/ghostty/config"; });
    ASSERT_NE(row, v.changed.end());
    EXPECT_TRUE(row->diff.empty());
    EXPECT_EQ(v.followups.front(), std::string(host::words.ghostty_reload) + ", so it loads the new keybinds.");
}

TEST(Plan, HookCommandsNameAnOddHomeAsOneWord) {
    // Each home holds shell syntax; the hook must reach that home's qm with
    // its own arguments and run nothing else.
    const std::vector<std::string> names = {"a b", "it's", "x;touch pwned", "back\\slash", "$(touch pwned)",
                                            "`touch pwned`", "q\"uote"};
    for (const auto& name : names) {
        test::TempDir top{"qmq"};
        std::string home = top / name;
        fs::create_directories(home + "/.codex");
        test::write_file(home + "/.local/bin/qm", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QM_TEST_ARGS\"\n", 0755);
        Home h;
        Env e = h.env();
        e.home = home;
        e.shim_callers = {};
        auto p = plan_install(e, all, install::io::read_entry);
        ASSERT_TRUE(p) << p.error();
        std::vector<std::string> commands;
        for (const char* rel : {"/.claude/settings.json", "/.codex/hooks.json"}) {
            auto c = change_at(*p, home + rel);
            ASSERT_TRUE(c) << rel;
            auto v = json::parse(std::get<op::Write>(c->op).bytes);
            ASSERT_TRUE(v) << v.error();
            for (const auto& [event, groups] : (*v)["hooks"].items())
                for (const auto& g : groups)
                    for (const auto& hook : g["hooks"]) commands.push_back(hook["command"].get<std::string>());
        }
        ASSERT_EQ(commands.size(), 7u) << name;
        for (const auto& command : commands) {
            std::string args_file = top / "args";
            fs::remove(args_file);
            auto c = proc::cmd("/bin/sh", {"-c", command});
            c.cwd = top.path();
            c.env.emplace_back("QM_TEST_ARGS", args_file);
            auto out = proc::run(c);
            ASSERT_TRUE(out);
            EXPECT_TRUE(out->ok()) << name << ": " << command << ": " << out->out << out->err;
            std::string want = command.substr(command.find("/.local/bin/qm ") + 15);
            want = want.substr(0, want.find(" # quiltmark-hook"));
            for (auto& ch : want)
                if (ch == ' ') ch = '\n';
            EXPECT_EQ(test::read_file(args_file), want + "\n") << name << ": " << command;
            for (const auto& f : fs::recursive_directory_iterator(top.path()))
                EXPECT_NE(f.path().filename(), "pwned") << name << ": " << command;
        }
    }
}

TEST(Plan, FilesThatCannotBeReadSaySo) {
    // A mode-000 file (root reads through modes, so the probe stands in for it).
    struct Case {
        std::string rel;
        std::string note;   // when planning goes on
        std::string error;  // when it stops
    };
    const std::string denied = "cannot be read (" + os_error(EACCES) + ")";
    std::vector<Case> cases = {
        {".codex/config.toml", "~/.codex/config.toml " + denied + "; codex notify not wired", ""},
        {".claude.json", "~/.claude.json " + denied + "; Claude Code does not get qm's MCP server", ""},
        {".zprofile", "{home}/.zprofile " + denied + "; left alone", ""},
        {".claude/skills/quiltmark/SKILL.md",
         "{home}/.claude/skills/quiltmark/SKILL.md " + denied +
             "; left alone, so Claude Code does not get quiltmark' skill. Move it aside and re-run `qm install` to "
             "replace it.",
         ""},
        {".codex/hooks.json", "", "{home}/.codex/hooks.json " + denied},
        {".claude/settings.json", "", "{home}/.claude/settings.json " + denied},
        {".config/ghostty/config", "", "{home}/.config/ghostty/config " + denied},
    };
    for (auto& c : cases) {
        Home h;
        fs::create_directories(h / ".codex");
        test::write_file(h / c.rel, "x\n");
        const std::string locked = h / c.rel;
        auto probe = [&](const std::string& p) {
            return p == locked ? Entry::unreadable(EACCES) : install::io::read_entry(p);
        };
        auto p = plan_install(h.env(), all, probe);
        auto fill = [&](std::string t) {
            if (auto at = t.find("{home}"); at != std::string::npos) t.replace(at, 6, h.path());
            return t;
        };
        if (!c.error.empty()) {
            ASSERT_FALSE(p) << c.rel;
            EXPECT_EQ(p.error(), fill(c.error));
            continue;
        }
        ASSERT_TRUE(p) << c.rel << ": " << p.error();
        EXPECT_TRUE(has_note(*p, fill(c.note))) << c.rel << ": " << ::testing::PrintToString(p->notes);
        EXPECT_FALSE(change_at(*p, locked)) << c.rel;
    }
}

TEST(Plan, AHomeWithANewlineIsNamedAsTheProblem) {
    test::TempDir top{"qmn"};
    std::string home = top / "a\nb";
    fs::create_directories(home);
    Home h;
    Env e = h.env();
    e.home = home;
    auto p = plan_install(e, all, install::io::read_entry);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "the home folder " + debug_quote(home) + " holds a control character; hook commands cannot name it");
    // A reason, not sentences of its own: the caller ends it with ". Nothing was changed."
    EXPECT_EQ(p.error().kind, Errc::other);
}

TEST(Plan, NoCodexFolderAndOtherShells) {
    Home h;
    auto p = plan(h, {Component::Mcp, Component::Completions}, "/usr/local/bin/fish");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(has_note(*p, "no ~/.codex/config.toml: codex notify not wired"));
    EXPECT_TRUE(has_note(*p, "no ~/.codex: codex clear hook not wired"));
    EXPECT_TRUE(has_note(*p, R"(unknown shell 'fish': add 'export PATH="$HOME/.local/bin:$PATH"' to your login-shell rc yourself)"));
    EXPECT_TRUE(has_note(*p, "completions: your login shell is not zsh; run `qm completions bash|fish` and put it "
                             "where your shell looks"));
    for (const auto& c : p->changes) {
        EXPECT_EQ(c.path.find("/.codex"), std::string::npos) << c.path;
        EXPECT_EQ(c.path.find("/.agents"), std::string::npos) << c.path;
    }
    // mcp still reaches Claude Code.
    EXPECT_TRUE(change_at(*p, h / ".claude.json"));

    // bash: the PATH line only, in .bash_profile when there is one; on Linux
    // otherwise in .profile, which a new .bash_profile would hide from login bash.
    Home b;
    auto pb = plan(b, {Component::Completions}, "/bin/bash");
    ASSERT_TRUE(pb);
    std::string first_rc = qm::host::is_macos ? ".bash_profile" : ".profile";
    auto rc = change_at(*pb, b / first_rc);
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->why, "~/.local/bin on PATH for login shells (tmux panes are login shells)");
    EXPECT_EQ(change_at(*pb, b / (qm::host::is_macos ? ".profile" : ".bash_profile")), nullptr);
    {
        Home own;
        test::write_file(own / ".bash_profile", "export EDITOR=vi\n");
        test::write_file(own / ".profile", ". ~/.bashrc\n");
        auto po = plan(own, {}, "/bin/bash");
        ASSERT_TRUE(po);
        EXPECT_TRUE(change_at(*po, own / ".bash_profile"));
        EXPECT_EQ(change_at(*po, own / ".profile"), nullptr);
    }
    Env e = b.env("zsh");
    e.completion.reset();
    auto pz = plan_install(e, {Component::Completions}, install::io::read_entry);
    ASSERT_TRUE(pz);
    EXPECT_TRUE(has_note(*pz, "completions: `qm completions zsh` produced nothing; skipped"));
    EXPECT_EQ(change_at(*pz, b / ".zprofile")->why,
              "~/.local/bin on PATH for login shells (tmux panes are login shells)");
}

TEST(Plan, CodexFolderWithoutConfigGetsTheMcpTableOnly) {
    Home h;
    fs::create_directories(h / ".codex");
    auto p = plan(h, {Component::Mcp});
    ASSERT_TRUE(p);
    EXPECT_TRUE(has_note(*p, "no ~/.codex/config.toml: codex notify not wired"));
    auto toml = change_at(*p, h / ".codex/config.toml");
    ASSERT_TRUE(toml);
    EXPECT_EQ(toml->before.kind, Entry::Kind::Missing);
    EXPECT_EQ(toml->why, "codex MCP server: qm mcp");
    EXPECT_EQ(std::get<op::Write>(toml->op).bytes.find("notify"), std::string::npos);
}

TEST(Plan, UserFilesKeepTheirOwnSettings) {
    Home h;
    fs::create_directories(h / ".codex");
    test::write_file(h / ".codex/config.toml", "notify = [\"say\"]\nmodel = \"o3\"\n");
    test::write_file(h / ".claude.json", R"({"mcpServers": {"quiltmark": {"command": "/usr/bin/other", "args": []}}})");
    test::write_file(h / ".zprofile", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
    auto p = plan(h, {Component::Mcp});
    ASSERT_TRUE(p) << p.error();
    std::string qm = h / ".local/bin/qm";
    EXPECT_TRUE(has_note(*p, "~/.codex/config.toml already sets notify; left alone. Set it to [\"" + qm +
                                 "\", \"attention\", \"hook\", \"codex-notify\"] by hand to get codex chimes."));
    EXPECT_TRUE(has_note(*p, "~/.claude.json already has an mcpServers.quiltmark entry that is not qm's; left alone"));
    EXPECT_FALSE(change_at(*p, h / ".claude.json"));
    EXPECT_FALSE(change_at(*p, h / ".zprofile"));  // the PATH line is already there
    // The MCP table is still added to the user's config.toml.
    auto toml = change_at(*p, h / ".codex/config.toml");
    ASSERT_TRUE(toml);
    EXPECT_EQ(toml->why, "codex MCP server: qm mcp");

    test::write_file(h / ".claude.json", "[1]");
    p = plan(h, {Component::Mcp});
    EXPECT_TRUE(has_note(*p, "~/.claude.json is not a JSON object; left alone, so Claude Code does not get qm's MCP server"));
}

TEST(Plan, SharedFilesAreFollowedThroughLinks) {
    Home h;
    test::write_file(h / "dotfiles/settings.json", "{}\n");
    fs::create_directories(h / ".claude");
    fs::create_symlink("../dotfiles/settings.json", h / ".claude/settings.json");
    auto p = plan(h, {});
    ASSERT_TRUE(p);
    EXPECT_TRUE(change_at(*p, h / "dotfiles/settings.json"));
    EXPECT_FALSE(change_at(*p, h / ".claude/settings.json"));
}

// A shared file can be large: planning reads it once, for its link, its
// edit, its write and the shim search together, and again once when it
// already holds what the plan wants.
TEST(Plan, EachSharedFileIsReadOnce) {
    Home h;
    test::write_file(h / "dotfiles/settings.json", "{\"model\": \"opus\"}\n");
    fs::create_directories(h / ".claude");
    fs::create_symlink("../dotfiles/settings.json", h / ".claude/settings.json");
    test::write_file(h / ".codex/config.toml", "model = \"o3\"\n");
    test::write_file(h / ".codex/hooks.json", "{}\n");
    test::write_file(h / ".claude.json", "{\"n\": 1}\n");
    test::write_file(h / ".config/ghostty/config", "font-size = 12\n");
    test::write_file(h / ".zprofile", "export EDITOR=vi\n");
    std::map<std::string, int> reads;
    Probe counting = [&](const std::string& path) {
        Entry e = install::io::read_entry(path);
        if (e.kind == Entry::Kind::File) ++reads[path];
        return e;
    };
    Components all(all_components.begin(), all_components.end());
    auto p = plan_install(h.env(), all, counting);
    ASSERT_TRUE(p) << p.error();
    for (const char* rel : {"dotfiles/settings.json", ".codex/config.toml", ".codex/hooks.json", ".claude.json",
                            ".config/ghostty/config", ".zprofile"}) {
        EXPECT_TRUE(change_at(*p, h / rel)) << rel;
        EXPECT_EQ(reads[h / rel], 1) << rel;
    }
    // The companion apps' sources are looked at through their links once each.
    for (const auto* spec : {&helpers::notify_spec, &helpers::pill_spec})
        EXPECT_EQ(reads[helpers::source_file(*spec, h.env().source)], 1) << spec->name;

    for (const Change& c : p->changes)
        if (auto w = std::get_if<op::Write>(&c.op)) test::write_file(c.path, w->bytes, w->mode);
    reads.clear();
    auto again = plan_install(h.env(), all, counting);
    ASSERT_TRUE(again) << again.error();
    for (const char* rel : {"dotfiles/settings.json", ".codex/config.toml", ".codex/hooks.json", ".claude.json",
                            ".config/ghostty/config", ".zprofile"}) {
        EXPECT_FALSE(change_at(*again, h / rel)) << rel;
        EXPECT_EQ(reads[h / rel], 1) << rel;
    }
}

TEST(Plan, NoFolderOutsideTheHomeThroughADanglingLink) {
    // The login rc links to a folder that does not exist outside the home.
    test::TempDir outside{"qmo"};
    Home h;
    fs::create_symlink(outside / "nonexistent/deeper/zprofile", h / ".zprofile");
    auto p = plan(h, {});
    ASSERT_TRUE(p);
    for (const auto& c : p->changes) EXPECT_TRUE(c.path.starts_with(h.path() + "/")) << c.path;
    EXPECT_TRUE(has_note(*p, outside / "nonexistent/deeper/zprofile" +
                                 ": its folder does not exist and is outside the home folder; left alone"));
    // Where that folder exists, the file behind the link is outside the home all the same.
    fs::create_directories(outside / "nonexistent/deeper");
    auto q = plan(h, {});
    ASSERT_TRUE(q);
    EXPECT_FALSE(change_at(*q, outside / "nonexistent/deeper/zprofile"));
    EXPECT_TRUE(has_note(*q, outside / "nonexistent/deeper/zprofile" + " is outside the home folder; left alone"));
}

// Uninstall leaves alone what lies outside the home, so an install that wrote
// there could never be undone: a shared file linked out of the home is not
// written through its link.
TEST(Plan, NothingIsWrittenThroughALinkThatLeavesTheHome) {
    test::TempDir outside{"qmo"};
    Home h;
    fs::create_directories(h / ".codex");
    struct Shared {
        const char* rel;
        const char* text;
    } shared[] = {
        {".zprofile", "export EDITOR=vi\n"},          {".claude/settings.json", "{}\n"},
        {".codex/config.toml", "model = \"o3\"\n"},   {".codex/hooks.json", "{}\n"},
        {".claude.json", "{}\n"},                     {".config/ghostty/config", "font-size = 12\n"},
    };
    for (const auto& s : shared) {
        std::string target = outside / fs::path(s.rel).filename().string();
        test::write_file(target, s.text);
        fs::create_directories(fs::path(h / s.rel).parent_path());
        fs::create_symlink(target, h / s.rel);
    }
    auto p = plan(h, all);
    ASSERT_TRUE(p) << p.error();
    for (const auto& c : p->changes) EXPECT_TRUE(c.path.starts_with(h.path() + "/")) << c.path;
    for (const auto& s : shared)
        EXPECT_TRUE(has_note(*p, outside / fs::path(s.rel).filename().string() +
                                     " is outside the home folder; left alone"))
            << s.rel;
    // A link that leaves the home and comes back into it is followed.
    fs::remove(h / ".zprofile");
    fs::create_symlink(h / "dotfiles/zprofile", outside / "back");
    test::write_file(h / "dotfiles/zprofile", "export EDITOR=vi\n");
    fs::create_symlink(outside / "back", h / ".zprofile");
    auto q = plan(h, all);
    ASSERT_TRUE(q) << q.error();
    EXPECT_TRUE(change_at(*q, h / "dotfiles/zprofile"));
    // A folder on the way that leads out counts as well: uninstall never
    // reaches through it, so nothing may be written there either.
    fs::remove(h / ".claude/settings.json");
    fs::remove(h / ".claude");
    test::write_file(outside / "claude/settings.json", "{}\n");
    fs::create_directory_symlink(outside / "claude", h / ".claude");
    auto r = plan(h, all);
    ASSERT_TRUE(r) << r.error();
    for (const auto& c : r->changes) EXPECT_FALSE(c.path.starts_with(h / ".claude/")) << c.path;
    EXPECT_TRUE(has_note(*r, h / ".claude/settings.json is outside the home folder; left alone"));
}

TEST(Plan, Resolve) {
    std::map<std::string, Entry> disk = {
        {"/h/a", Entry::link("b/../c")},     // relative, normalised
        {"/h/c", Entry::link("/abs/./d")},   // absolute
        {"/abs/d", Entry::file("x", 0644)},
        {"/loop", Entry::link("/loop")},
        {"/top", Entry::link("x")},           // a link at the root resolves from "/"
    };
    Probe probe = [&](const std::string& p) { return disk.contains(p) ? disk[p] : Entry::missing(); };
    EXPECT_EQ(resolve("/h/a", probe), "/abs/d");
    EXPECT_EQ(resolve("/missing", probe), "/missing");
    EXPECT_EQ(resolve("/loop", probe), "/loop");  // gives up after 16 links
    EXPECT_EQ(resolve("/top", probe), "/x");
    auto r = resolve_entry("/h/a", probe);
    EXPECT_EQ(r.path, "/abs/d");
    EXPECT_EQ(r.entry, Entry::file("x", 0644));
}

TEST(Plan, SkillStep) {
    test::TempDir src;
    test::write_file(src / "quiltmark/SKILL.md", "ours\n");
    struct Case {
        std::function<void(const std::string&)> setup;
        std::string note;  // empty: the write is planned
    };
    std::string long_desc(200, 'x');
    std::vector<Case> cases = {
        {[](const std::string&) {}, ""},
        {[](const std::string& d) { test::write_file(d + "/SKILL.md", "ours\n", 0600); }, ""},
        {[](const std::string& d) { test::write_file(d + "/SKILL.md", "<!-- installed by `qm install` v0 -->"); }, ""},
        {[&](const std::string& d) { test::write_file(d + "/SKILL.md", "---\ndescription: " + long_desc + "\n---\n"); },
         "{F} is your own skill (description: " + std::string(120, 'x') + "…)"},
        {[](const std::string& d) { test::write_file(d + "/SKILL.md", "mine"); }, "{F} is your own skill (description: no description)"},
        {[](const std::string& d) { fs::create_directories(d + "/SKILL.md"); }, "{F} is not a regular file"},
        {[](const std::string& d) { fs::create_directories(fs::path(d).parent_path()); fs::create_symlink("/elsewhere", d); },
         "{F} is under a symlink to /elsewhere (your own skill)"},
        {[](const std::string& d) { test::write_file(d, "file"); }, "{F} is under a path that is not a directory"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        test::TempDir home;
        std::string d = home / "skills/quiltmark", f = d + "/SKILL.md";
        cases[i].setup(d);
        Planner pl(install::io::read_entry);
        plan_skill(pl, src.path(), install::io::read_entry, d, "Codex");
        if (cases[i].note.empty()) {
            EXPECT_TRUE(pl.plan.notes.empty()) << i;
            ASSERT_FALSE(pl.plan.changes.empty()) << i;
            EXPECT_EQ(pl.plan.changes.back().path, f);
            EXPECT_EQ(pl.plan.changes.back().why, "agent skill: tells Codex in a pane how to use qm");
        } else {
            std::string note = cases[i].note;
            note.replace(0, 3, f);
            note += "; left alone, so Codex does not get quiltmark' skill. Move it aside and re-run `qm install` to replace it.";
            EXPECT_EQ(pl.plan.notes, std::vector<std::string>{note}) << i;
            EXPECT_TRUE(pl.plan.changes.empty()) << i;
        }
    }
    Planner pl(install::io::read_entry);
    plan_skill(pl, "/nowhere", install::io::read_entry, "/x", "Claude Code");
    EXPECT_EQ(pl.plan.notes, std::vector<std::string>{"no agent skill at /nowhere/quiltmark/SKILL.md: Claude Code was not told about qm"});
}

TEST(Plan, ShimsNeededByCallers) {
    auto needed = [](std::vector<std::string> t) {
        std::vector<std::string_view> views(t.begin(), t.end());
        return shims_needed(views);
    };
    EXPECT_TRUE(needed({"# run ~/.claude/scripts/qm-size.sh\n  // also .claude/scripts/qm-size.sh\n"}).empty());
    EXPECT_EQ(needed({"bind x run ~/.claude/scripts/qm-size.sh\n"}), std::set<std::string>{"qm-size.sh"});
    std::string wide;
    for (char c : std::string("/Users/u/.claude/scripts/qm-jump.sh")) wide += std::string{c, '\0'};
    EXPECT_EQ(needed({"\x01\x02" + wide}), std::set<std::string>{"qm-jump.sh"});
    EXPECT_EQ(needed({"<string>/h/.claude/scripts/qm-attention-tick.sh</string>"}),
              (std::set<std::string>{"qm-attention-tick.sh", "qm-attention.sh"}));
    // Each find is judged by its own line, wherever it sits.
    struct Case {
        const char* text;
        std::set<std::string> want;
    } cases[] = {
        {".claude/scripts/qm-grab.sh", {"qm-grab.sh"}},
        {"#x\n.claude/scripts/qm-grab.sh\n", {"qm-grab.sh"}},
        {"a\r\n \v\f# .claude/scripts/qm-grab.sh\r\nb .claude/scripts/qm-size.sh\r\n", {"qm-size.sh"}},
        {"# .claude/scripts/qm-grab.sh\nrun .claude/scripts/qm-grab.sh # and .claude/scripts/qm-jump.sh", {"qm-grab.sh", "qm-jump.sh"}},
        {"x\n\t//.claude/scripts/qm-grab.sh\n/.claude/scripts/qm-files.sh", {"qm-files.sh"}},
        {".claude/scripts/qm-grab.s .claude/scripts/ .claude/scripts/qm-keys.shx", {"qm-keys.sh"}},
    };
    for (const auto& c : cases) EXPECT_EQ(needed({c.text}), c.want) << c.text;
    EXPECT_EQ(needed({"# .claude/scripts/qm-grab.sh\n", "bind .claude/scripts/qm-grab.sh\n"}),
              std::set<std::string>{"qm-grab.sh"});
}

TEST(Plan, ShimBodies) {
    EXPECT_EQ(*shim_body("qm-size.sh"),
              "#!/bin/sh\n"
              "# qm-size.sh: written by `qm install` (decisions/0080) because something on\n"
              "# this machine still names this path. Repoint it at qm and this is never\n"
              "# written again.\n"
              "exec \"${QM_SIZE_QM:-${QM_ATTENTION_QM:-$HOME/.local/bin/qm}}\" size \"$@\"\n");
    auto tick = *shim_body("qm-attention-tick.sh");
    EXPECT_TRUE(tick.starts_with("#!/bin/sh\n#"));
    EXPECT_TRUE(tick.ends_with("\nexec \"$HOME/.claude/scripts/qm-attention.sh\" status\n"));
    EXPECT_FALSE(shim_body("other.sh"));
    for (const auto& s : SHIMS) EXPECT_TRUE(shim_body(s.name)) << s.name;
}

TEST(Plan, ShimsPlannedFromCallersAndEarlierScripts) {
    Home h;
    test::write_file(h / ".tmux.conf", "bind j run ~/.claude/scripts/qm-jump.sh\n");
    test::write_file(h / "Library/LaunchAgents/old.plist", "<string>/u/.claude/scripts/qm-attention-tick.sh</string>");
    test::write_file(h / ".claude/scripts/qm-attention-tick.sh", "anything", 0755);  // never rewritten
    test::write_file(h / ".claude/scripts/qm-grab.sh", "old script", 0755);
    auto p = plan(h, {});
    ASSERT_TRUE(p) << p.error();
    std::vector<std::pair<std::string, std::string>> shims;
    for (const auto& c : p->changes)
        if (c.path.find("/.claude/scripts/") != std::string::npos) shims.emplace_back(tilde(c.path, h.path()), c.why);
    EXPECT_EQ(shims, (std::vector<std::pair<std::string, std::string>>{
                         {"~/.claude/scripts/qm-attention.sh", "shim for an old caller (decisions/0080)"},
                         {"~/.claude/scripts/qm-jump.sh", "shim for an old caller (decisions/0080)"},
                         {"~/.claude/scripts/qm-grab.sh", "an earlier install's script, now the shim (decisions/0080)"},
                     }));
    EXPECT_EQ(std::get<op::Write>(change_at(*p, h / ".claude/scripts/qm-jump.sh")->op).mode, 0755u);
}

TEST(Plan, ShimCallersOrder) {
    test::TempDir home;
    std::string deck = home / "Library/Application Support/com.elgato.StreamDeck";
    test::write_file(home / "Library/LaunchAgents/b.plist", "");
    test::write_file(home / "Library/LaunchAgents/a.plist", "");
    test::write_file(home / "Library/LaunchAgents/c.txt", "");
    test::write_file(deck + "/ProfilesV2/P1/manifest.json",
                     R"({"Path": "~/bin/jump.sh", "App": "/Applications/Jump.app/", "x": "C:\\tools\\y.sh", "z": "rel.sh"})");
    test::write_file(deck + "/ProfilesV2/P1/Profiles/Q1/manifest.json", "\xff\xfe not text /a.sh");
    test::write_file(deck + "/Plugins/p1/bin/plugin.js", "");
    test::write_file(deck + "/Plugins/p1/bin/other.txt", "");
    auto got = install::io::shim_callers(home.path());
    std::vector<std::string> want;
    for (const char* r : {".claude/settings.json", ".claude/settings.local.json", ".codex/config.toml",
                          ".codex/hooks.json", ".tmux.conf", ".config/tmux/tmux.conf", ".config/ghostty/config"})
        want.push_back(home / r);
    want.push_back(home / "Library/LaunchAgents/a.plist");
    want.push_back(home / "Library/LaunchAgents/b.plist");
    want.push_back(deck + "/Plugins/p1/bin/plugin.js");
    want.push_back(home / "bin/jump.sh");
    want.push_back("/Applications/Jump.app/Contents/Resources/Scripts/main.scpt");
    want.push_back(deck + "/ProfilesV2/P1/manifest.json");
    want.push_back(deck + "/ProfilesV2/P1/Profiles/Q1/manifest.json");
    EXPECT_EQ(got, want);
}

TEST(Plan, PrereqRows) {
    std::set<std::string> tools = {"tmux", "codex", "fd"};
    PrereqFacts f{"macos", "aarch64", [&](std::string_view t) { return tools.contains(std::string(t)); }, true, false,
                  false};
    auto rows = prereq_checks(f, {Component::Notify, Component::Dictate});
    // The keys and commands in them are the host's.
    const std::string palette = host::words.palette_key, files = host::words.files_key;
    std::vector<std::tuple<std::string, bool, bool>> got;
    for (const auto& r : rows) got.emplace_back(r.what, r.required, r.ok);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, bool, bool>>{
                       {"Ghostty.app in /Applications", true, true},
                       {"tmux", true, true},
                       {"jq (the hooks parse their payload with it)", true, false},
                       {"fzf (the " + palette + " palette; without it the key falls back to tmux's chooser)", false,
                        false},
                       {"fd (the " + files + " file tree)", false, true},
                       {"bat (the " + files + " file tree)", false, false},
                       {"eza (the " + files + " file tree)", false, false},
                       {"an agent CLI (claude, codex or gemini)", false, true},
                       {std::string(companion_compiler) + " (the notify component builds with it)", false, false},
                       {"Murmur.app (the dictate watcher reads its transcript log)", false, false},
                   }));
    EXPECT_EQ(rows[5].fix, std::string(host::words.install) + " bat");
    EXPECT_EQ(rows[8].fix, host::words.build_tools);
    f.arch = "x86_64";
    f.prebuilt_apps = true;
    rows = prereq_checks(f, {Component::Notify});
    EXPECT_EQ(rows[0].what, "Apple Silicon");
    EXPECT_EQ(rows[0].fix, "quiltmark is built for Apple Silicon only");
    EXPECT_EQ(rows.size(), 9u);  // no compiler row with prebuilt apps
    f.os = "windows";
    EXPECT_EQ(prereq_checks(f, {})[0].fix, "quiltmark runs on macOS only");

    // On Linux the terminal the app opens stands where Ghostty did; no macOS rows.
    f.os = "linux";
    for (auto [terminal, ok] : std::vector<std::pair<std::string, bool>>{
             {"x-terminal-emulator", true}, {"xterm", true}, {"gnome-terminal", false}}) {
        tools = {"tmux", terminal};
        rows = prereq_checks(f, {});
        EXPECT_EQ(rows[0].what, "a terminal (x-terminal-emulator or xterm)");
        EXPECT_TRUE(rows[0].required);
        EXPECT_EQ(rows[0].ok, ok) << terminal;
        EXPECT_EQ(rows[0].fix, std::string(host::words.install) + " xterm");
        EXPECT_EQ(rows[1].what, "tmux");
        EXPECT_EQ(rows.size(), 8u);
    }
    // Debian installs fd and bat under other names; they count where the host is Linux.
    tools = {"tmux", "fdfind", "batcat"};
    rows = prereq_checks(f, {});
    EXPECT_EQ(rows[4].what, "fd (the " + files + " file tree)");
    EXPECT_EQ(rows[4].ok, !host::is_macos);
    EXPECT_EQ(rows[5].ok, !host::is_macos);
    EXPECT_FALSE(rows[6].ok);  // eza has no other name
}

TEST(Plan, DictateAndTickAgents) {
    Home h;
    Env e = h.env();
    e.murmur = true;
    test::write_file(h / "Library/Application Support/Murmur/settings.json", "{\"logsTranscripts\" :\n true}");
    auto p = plan_install(e, {Component::Dictate, Component::Tick}, install::io::read_entry);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(has_note(*p, "Murmur: turn ON 'press return after insert'; otherwise nothing is submitted and the jump is skipped"));
    EXPECT_FALSE(has_note(*p, "Murmur: turn ON 'log transcripts'; the watcher has no other trigger"));
    std::string plist = h / "Library/LaunchAgents/io.quiltmark.dictate.plist";
    auto load = std::find_if(p->changes.begin(), p->changes.end(),
                             [](const Change& c) { return std::holds_alternative<op::Launchd>(c.op); });
    ASSERT_NE(load, p->changes.end());
    EXPECT_EQ(load->path, plist);
    EXPECT_EQ(load->why, "load io.quiltmark.dictate");
    EXPECT_EQ(std::get<op::Write>((load - 1)->op).mode, 0644u);

    // Written and loaded: nothing. Written but unloaded: only the load.
    simulate_apply(*p, h);
    h.loaded.erase("com.quiltmark.attention-tick");
    auto again = plan_install(h.env(), {Component::Dictate, Component::Tick}, install::io::read_entry);
    Env e2 = h.env();
    e2.murmur = true;
    again = plan_install(e2, {Component::Dictate, Component::Tick}, install::io::read_entry);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->changes.size(), 1u);
    EXPECT_EQ(std::get<op::Launchd>(again->changes[0].op).label, "com.quiltmark.attention-tick");
}

TEST(Plan, CompanionAppsFromACheckout) {
    Home h;
    test::TempDir src;
    fs::copy(source + "/dotfiles", src / "dotfiles");
    Env e = h.env();
    e.source = src.path();
    auto p = plan_install(e, {Component::Notify}, install::io::read_entry);
    ASSERT_TRUE(p);
    EXPECT_TRUE(has_note(*p, "notify: neither notify/QuiltmarkNotify (a checkout) nor Contents/Helpers (a release bundle) is here; skipped"));
    test::write_file(src / "notify/QuiltmarkPill.cpp", "int main() {}\n");
    test::write_file(src / "notify/QuiltmarkNotify.cpp", "int main() {}\n");
    p = plan_install(e, {Component::Notify}, install::io::read_entry);
    ASSERT_TRUE(p);
    std::string apps = h / "Library/Application Support/quiltmark";
    ASSERT_TRUE(change_at(*p, apps + "/QuiltmarkPill.app"));
    ASSERT_TRUE(change_at(*p, apps + "/QuiltmarkNotify.app"));
    simulate_apply(*p, h);
    // A built notify app is planned again only while stale; the pill never.
    e.notify_stale = true;
    p = plan_install(e, {Component::Notify}, install::io::read_entry);
    ASSERT_TRUE(p);
    EXPECT_EQ(paths_of(*p, h.path()), std::vector<std::string>{"~/Library/Application Support/quiltmark/QuiltmarkNotify.app"});
    EXPECT_EQ(p->changes[0].before.kind, Entry::Kind::Dir);
}

TEST(Plan, WritesOverFoldersBecomeNotes) {
    Home h;
    fs::create_directories(h / ".zprofile");
    fs::create_directories(h / ".codex/config.toml");
    fs::create_directories(h / ".local/share/zsh/site-functions/_qm");
    fs::create_directories(h / "Library/LaunchAgents/com.quiltmark.attention-tick.plist");
    test::write_file(h / ".tmux.conf", "bind j run ~/.claude/scripts/qm-jump.sh\n");
    fs::create_directories(h / ".claude/scripts/qm-jump.sh");
    auto p = plan(h, {Component::Mcp, Component::Completions, Component::Tick});
    ASSERT_TRUE(p) << p.error();
    for (const char* rel : {".zprofile", ".codex/config.toml", ".local/share/zsh/site-functions/_qm",
                            "Library/LaunchAgents/com.quiltmark.attention-tick.plist", ".claude/scripts/qm-jump.sh"}) {
        EXPECT_TRUE(has_note(*p, h / rel + " is not a file; left alone")) << rel;
        for (const auto& c : p->changes)
            EXPECT_FALSE(c.path == h / rel && std::holds_alternative<op::Write>(c.op)) << rel;
    }
}
