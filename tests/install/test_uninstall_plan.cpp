/*
 * Tests plan_uninstall, which turns the records of a manifest into ordered undo steps, against an
 * in-memory World. The World holds disk entries by path, backup bytes by name, and an errno for
 * each path whose folders cannot be followed inside /h. World::plan passes all three to
 * plan_uninstall as lookups and also checks that each backup is read exactly once. The cases cover
 * step order, paths outside the home, owned files checked by hash or against their backup, app
 * bundles and their store, shared files where each format's editor strips only the inserted part,
 * and bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "core/base/host.hpp"
#include "core/base/text.hpp"
#include "core/install/edit_json.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/edit_toml.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/uninstall_plan.hpp"

using namespace qm;
using namespace qm::install;
namespace u = qm::install::undo_op;

namespace {

struct World {
    std::map<std::string, Entry> disk;
    std::map<std::string, std::string> backups;
    // A nonzero value is an errno. EXDEV is reported as outside the home; any other, such as
    // EACCES, as "cannot be read".
    std::map<std::string, int> away;  // where a path's folders cannot be followed inside the home folder

    // Every plan reads each backup at most once, however many of its checks
    // and steps use the bytes.
    std::vector<UndoOp> plan(const Manifest& m) const {
        // Counts are per call, so each plan is checked on its own.
        std::map<std::string, int> reads;
        auto steps = plan_uninstall(
            m, "/h",
            [this](const std::string& p) {
                auto it = disk.find(p);
                // A path not in disk reads as missing.
                return it == disk.end() ? Entry::missing() : it->second;
            },
            [&](const std::string& name) -> std::optional<std::string> {
                ++reads[name];
                auto it = backups.find(name);
                // An unknown backup name gives nullopt, which the planner reports as a missing
                // backup.
                if (it == backups.end()) return std::nullopt;
                return it->second;
            },
            [this](const std::string& p) {
                auto it = away.find(p);
                // Zero means the path's folders can be followed inside the home.
                return it == away.end() ? 0 : it->second;
            });
        // Only backups that were read are checked; a backup never asked for is not an error.
        for (const auto& [name, n] : reads) EXPECT_EQ(n, 1) << "backup " << name << " read " << n << " times";
        return steps;
    }
};

// The hash and agent label default to none, as most records need neither.
Record rec(std::string path, Kind kind, Undo undo, Before before, std::optional<std::string> sha = {},
           std::optional<std::string> label = {}) {
    return Record{std::move(path), kind, undo, std::move(before), std::move(sha), std::move(label)};
}

const std::string user_rc = "export EDITOR=vi\n";
// The text added to a login rc; stripping it from user_rc plus this block leaves user_rc.
const std::string path_block = "\n" + std::string(rc_path_comment) + "\n" + std::string(rc_path_line) + "\n";

}  // namespace

TEST(UninstallPlan, EmptyManifestHasNoSteps) {
    World w;
    EXPECT_TRUE(w.plan(Manifest{}).empty());
}

// Agent bootouts come first, in manifest order; the remaining records follow newest first, so the
// two folders come last, sub before LA.
TEST(UninstallPlan, AgentsFirstThenNewestFirstThenFolders) {
    World w;
    Manifest m;
    m.records = {
        rec("/h/LA", Kind::Dir, Undo::Owned, Before::missing()),
        rec("/h/LA/t.plist", Kind::File, Undo::Owned, Before::missing(), sha256_hex("plist")),
        rec("/h/LA/t.plist", Kind::Launchd, Undo::Owned, Before::missing(), {}, "com.t"),
        rec("/h/LA/sub", Kind::Dir, Undo::Owned, Before::missing()),
        rec("/h/x.plist", Kind::Launchd, Undo::Owned, Before::missing()),
        rec("/h/bin/qm", Kind::Symlink, Undo::Owned, Before::link("/old/qm")),
        rec("/h/bin/tmux", Kind::Symlink, Undo::Owned, Before::missing()),
        rec("/h/gone", Kind::Symlink, Undo::Owned, Before::missing()),
    };
    w.disk["/h/LA/t.plist"] = Entry::file("plist", 0644);
    // The tmux link has no recorded hash, yet it is removed. /h/gone was missing before and is
    // missing now, so it gets no step.
    w.disk["/h/bin/tmux"] = Entry::link("/h/bin/qm");
    auto steps = w.plan(m);
    std::vector<UndoOp> want = {
        u::Bootout{"com.t", "/h/LA/t.plist"},
        u::Bootout{"", "/h/x.plist"},
        u::Remove{"/h/bin/tmux"},
        u::Relink{"/h/bin/qm", "/old/qm"},
        u::Remove{"/h/LA/t.plist"},
        u::Rmdir{"/h/LA/sub"},
        u::Rmdir{"/h/LA"},
    };
    EXPECT_EQ(steps, want);
}

TEST(UninstallPlan, APathWhoseFoldersLeadOutOrCannotBeFollowedIsLeftAsIs) {
    World w;
    Manifest m;
    m.records = {
        rec("/h/lnk", Kind::Dir, Undo::Owned, Before::missing()),
        rec("/h/lnk/t.plist", Kind::Launchd, Undo::Owned, Before::missing(), {}, "com.t"),
        rec("/h/lnk/victim", Kind::File, Undo::Owned, Before::missing(), sha256_hex("theirs")),
        rec("/h/shut/qm", Kind::Symlink, Undo::Owned, Before::link("/old/qm")),
    };
    w.disk["/h/lnk/victim"] = Entry::file("theirs", 0644);
    w.disk["/h/shut/qm"] = Entry::link("/new/qm");
    w.away = {{"/h/lnk/t.plist", EXDEV}, {"/h/lnk/victim", EXDEV}, {"/h/shut/qm", EACCES}};
    // Notes appear newest first. Both records under /h/lnk are reported even though one is an
    // agent, and /h/lnk itself is still removed because its own folders are not listed in away.
    std::vector<UndoOp> want = {
        u::Note{"/h/shut/qm cannot be read (" + os_error(EACCES) + "); left as is", true},
        u::Note{"/h/lnk/victim is outside the home folder; left as is", true},
        u::Note{"/h/lnk/t.plist is outside the home folder; left as is", true},
        u::Rmdir{"/h/lnk"},
    };
    EXPECT_EQ(w.plan(m), want);
}

TEST(UninstallPlan, OwnedFilesGoBackToTheirBeforeState) {
    World w;
    Manifest m;
    m.records = {
        rec("/h/restored", Kind::File, Undo::Owned, Before::file("000-restored", 0600), sha256_hex("ours")),
        rec("/h/nobackup", Kind::File, Undo::Owned, Before::file("001-nobackup", 0644), sha256_hex("ours")),
        rec("/h/wasdir", Kind::Symlink, Undo::Owned, Before::dir()),
        rec("/h/edited", Kind::File, Undo::Owned, Before::missing(), sha256_hex("ours")),
        rec("/h/nohash", Kind::File, Undo::Owned, Before::missing()),
    };
    w.disk["/h/restored"] = Entry::file("ours", 0644);
    w.disk["/h/nobackup"] = Entry::file("ours", 0644);
    w.disk["/h/edited"] = Entry::file("ours and the user's", 0644);
    w.disk["/h/nohash"] = Entry::file("anything", 0644);
    w.backups["000-restored"] = "theirs";
    // Each record gets one outcome: no hash, a hash that no longer matches, a directory that was
    // there before, or a missing backup. Only /h/restored comes back, with the backup's bytes and
    // its earlier 0600 mode rather than the current 0644.
    std::vector<UndoOp> want = {
        u::Note{"/h/nohash has no recorded hash; left as is"},
        u::Note{"/h/edited changed since install; left as is"},
        u::Note{"/h/wasdir was a directory before install; left as is"},
        u::Note{"/h/nobackup: backup 001-nobackup is missing; left as is", true},
        u::Restore{"/h/restored", "theirs", 0600, "restore what was there before install"},
    };
    EXPECT_EQ(w.plan(m), want);
}

TEST(UninstallPlan, BundlesAreRemovedOnlyWhenTheInstallMadeThem) {
    World w;
    Manifest m;
    const std::string apps = "/h/Library/Application Support/quiltmark/";
    m.records = {
        rec(apps + "N.app", Kind::Bundle, Undo::Owned, Before::missing()),
        rec(apps + "P.app", Kind::Bundle, Undo::Owned, Before::missing()),
        rec(apps + "Old.app", Kind::Bundle, Undo::Owned, Before::dir()),
        rec(apps + "Linked.app", Kind::Bundle, Undo::Owned, Before::missing()),
        rec("/h/Elsewhere.app", Kind::Bundle, Undo::Owned, Before::missing()),
        rec(apps + "notes", Kind::Bundle, Undo::Owned, Before::missing()),
    };
    w.disk[apps + "N.app"] = Entry::dir();
    w.disk[apps + "Old.app"] = Entry::dir();
    w.disk[apps + "Linked.app"] = Entry::link("/h");
    w.disk["/h/Elsewhere.app"] = Entry::dir();
    w.disk[apps + "notes"] = Entry::dir();
    // Only a folder named *.app right in the application data folder goes
    // with everything in it.
    std::vector<UndoOp> want = {
        u::Note{apps + "notes is not the app the install made; left as is"},
        u::Note{"/h/Elsewhere.app is not the app the install made; left as is"},
        u::Note{apps + "Linked.app is not the app the install made; left as is"},
        u::Note{apps + "Old.app existed before install; left in place"},
        u::RemoveDir{apps + "N.app"},
    };
    EXPECT_EQ(w.plan(m), want);
}

TEST(UninstallPlan, AnAppGoesOnlyWithTheExecutableTheInstallPlacedAndTakesItsStore) {
    const std::string apps = "/h/Library/Application Support/quiltmark/";
    const std::string notify = apps + "QuiltmarkNotify.app";
    const std::string exe = notify + "/Contents/MacOS/QuiltmarkNotify";
    const std::string store = apps + "notify-banners";
    struct Case {
        const char* what;
        // An entry left empty here means nothing is put at that path.
        std::optional<Entry> app, executable, banners;  // none: missing
        std::vector<UndoOp> want;
    };
    // The banner store is removed with the app only when not on macOS.
    const bool has_store = !host::is_macos;
    auto with_store = [&](std::vector<UndoOp> steps) {
        if (has_store) steps.push_back(u::RemoveDir{store});
        return steps;
    };
    std::vector<Case> cases = {
        {"as installed", Entry::dir(), Entry::file("ours", 0755), Entry::dir(), with_store({u::RemoveDir{notify}})},
        {"as installed, no banners yet", Entry::dir(), Entry::file("ours", 0755), std::nullopt,
         {u::RemoveDir{notify}}},
        {"the user's own build in its place", Entry::dir(), Entry::file("theirs", 0755), Entry::dir(),
         {u::Note{notify + " changed since install; left as is"}}},
        {"an executable that is a link", Entry::dir(), Entry::link("/opt/notify"), Entry::dir(),
         {u::Note{notify + " changed since install; left as is"}}},
        {"an app without its executable", Entry::dir(), std::nullopt, Entry::dir(),
         {u::Note{notify + " changed since install; left as is"}}},
        {"the app removed by hand", std::nullopt, std::nullopt, Entry::dir(), with_store({})},
        {"a store that is a link", Entry::dir(), Entry::file("ours", 0755), Entry::link("/elsewhere"),
         {u::RemoveDir{notify}}},
    };
    // A notify app recorded anywhere else takes no folder with it.
    World outside;
    Manifest elsewhere;
    elsewhere.records = {rec("/h/QuiltmarkNotify.app", Kind::Bundle, Undo::Owned, Before::missing())};
    outside.disk["/h/notify-banners"] = Entry::dir();
    // The record's path is missing on disk and it is outside the application folder, so neither it
    // nor the banner folder beside it gets a step.
    EXPECT_TRUE(outside.plan(elsewhere).empty());

    for (const auto& c : cases) {
        World w;
        Manifest m;
        m.records = {rec(notify, Kind::Bundle, Undo::Owned, Before::missing(), sha256_hex("ours"))};
        if (c.app) w.disk[notify] = *c.app;
        if (c.executable) w.disk[exe] = *c.executable;
        if (c.banners) w.disk[store] = *c.banners;
        EXPECT_EQ(w.plan(m), c.want) << c.what;
    }
}

TEST(UninstallPlan, SharedFilesAreRestoredOrStripped) {
    const std::string ours = user_rc + path_block;
    struct Case {
        const char* what;
        Before before;
        std::optional<Entry> now;  // none: missing
        std::vector<UndoOp> want;
        // With this set, a file that matches the install's hash is still stripped rather than
        // restored, as the two "between installs" cases show.
        bool edited = false;                                // the user edited it between two installs
        std::optional<std::pair<std::string, Entry>> there = {};  // where a link now at the path leads
    } cases[] = {
        {"unchanged, existed before: the saved bytes",
         Before::file("004-.zprofile", 0640),
         Entry::file(ours, 0600),
         {u::Restore{"/h/.zprofile", user_rc, 0640, "unchanged since install; restore the saved bytes"}}},
        {"unchanged, created by the install: removed", Before::missing(), Entry::file(ours, 0600),
         {u::Remove{"/h/.zprofile"}}},
        {"edited: only our part out, the file's mode kept",
         Before::file("004-.zprofile", 0640),
         Entry::file(ours + "alias ll=ls\n", 0600),
         {u::Restore{"/h/.zprofile", user_rc + "alias ll=ls\n", 0600,
                     "edited since install; remove only quiltmark' part"}}},
        {"edited, created by the install: stripped, kept", Before::missing(), Entry::file(ours + "x\n", 0644),
         {u::Restore{"/h/.zprofile", user_rc + "x\n", 0644, "edited since install; remove only quiltmark' part"}}},
        {"our part already gone: nothing", Before::missing(), Entry::file("mine\n", 0644), {}},
        {"gone", Before::missing(), std::nullopt, {u::Note{"/h/.zprofile is gone; nothing to undo"}}},
        {"a folder now", Before::missing(), Entry::dir(), {u::Note{"/h/.zprofile is gone; nothing to undo"}}},
        {"unreadable now", Before::missing(), Entry::unreadable(EACCES),
         {u::Note{"/h/.zprofile cannot be read (" + os_error(EACCES) + "); left as is", true}}},
        // As the last install left it, but the user's edits from before it
        // are in there too: the saved bytes would lose them.
        {"edited between installs, existed before: only our part out", Before::file("004-.zprofile", 0640),
         Entry::file(ours, 0600),
         {u::Restore{"/h/.zprofile", user_rc, 0600, "edited since install; remove only quiltmark' part"}}, true},
        {"edited between installs, created by the install: only our part out", Before::missing(),
         Entry::file(ours, 0644),
         {u::Restore{"/h/.zprofile", user_rc, 0644, "edited since install; remove only quiltmark' part"}}, true},
        // Moved into a dotfiles folder and linked back.
        {"a link that stays in the home: followed", Before::file("004-.zprofile", 0640),
         Entry::link("dotfiles/zprofile"),
         {u::Restore{"/h/dotfiles/zprofile", user_rc, 0640, "unchanged since install; restore the saved bytes"}},
         false, std::pair{std::string("/h/dotfiles/zprofile"), Entry::file(ours, 0600)}},
        {"a link out of the home: left, and the uninstall not done", Before::file("004-.zprofile", 0640),
         Entry::link("/etc/zprofile"), {u::Note{"/h/.zprofile leads outside the home folder; left as is", true}},
         false, std::pair{std::string("/etc/zprofile"), Entry::file(ours, 0600)}},
    };
    for (const auto& c : cases) {
        World w;
        // Every case has the same backup, so the expected steps can differ only by the record and
        // the disk.
        w.backups["004-.zprofile"] = user_rc;
        if (c.now) w.disk["/h/.zprofile"] = *c.now;
        if (c.there) w.disk[c.there->first] = c.there->second;
        Manifest m;
        // The recorded hash is that of user_rc plus the block, which is what "unchanged" compares
        // against.
        m.records = {rec("/h/.zprofile", Kind::File, Undo::LoginRc, c.before, sha256_hex(ours))};
        m.records[0].edited = c.edited;
        EXPECT_EQ(w.plan(m), c.want) << c.what;
    }
}

TEST(UninstallPlan, EachSharedFileGoesToItsOwnEditor) {
    World w;
    const std::string hooks_before = "{\n  \"model\": \"x\"\n}\n";
    const std::string hooks_now =
        "{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
        "            \"type\": \"command\",\n            \"command\": \"qm hook # quiltmark-hook\"\n"
        "          }\n        ]\n      }\n    ]\n  },\n  \"theme\": \"dark\"\n}\n";
    const std::string block = std::string(ghostty_begin) + "\nkeybind = a\n" + std::string(ghostty_end) + "\n";
    w.disk["/h/settings.json"] = Entry::file(hooks_now, 0644);
    w.disk["/h/hooks.json"] = Entry::file("not json", 0644);
    w.disk["/h/ghostty"] = Entry::file("font-size = 12\n\n" + block, 0644);
    w.backups["001-settings"] = hooks_before;
    Manifest m;
    m.records = {
        rec("/h/settings.json", Kind::File, Undo::ClaudeSettings, Before::file("001-settings", 0644), "old"),
        rec("/h/hooks.json", Kind::File, Undo::CodexHooks, Before::missing(), "old"),
        rec("/h/ghostty", Kind::File, Undo::Ghostty, Before::missing()),
    };
    // The steps come newest first: ghostty, then hooks.json, then settings.json.
    auto steps = w.plan(m);
    ASSERT_EQ(steps.size(), 3u);
    // The marked block is stripped with the blank line before it.
    EXPECT_EQ(steps[0], UndoOp(u::Restore{"/h/ghostty", "font-size = 12\n", 0644,
                                          "edited since install; remove only quiltmark' part"}));
    ASSERT_TRUE(std::holds_alternative<u::Note>(steps[1]));
    const auto& note = std::get<u::Note>(steps[1]).text;
    EXPECT_TRUE(note.starts_with("/h/hooks.json: not valid JSON (")) << note;
    EXPECT_TRUE(note.ends_with("; left as is")) << note;
    ASSERT_TRUE(std::holds_alternative<u::Restore>(steps[2]));
    // The settings file was changed since the recorded hash, so only the hooks key is removed; the
    // backup is not used, and the other keys keep their order.
    EXPECT_EQ(std::get<u::Restore>(steps[2]).bytes, "{\n  \"model\": \"x\",\n  \"theme\": \"dark\"\n}\n");
}

TEST(UninstallPlan, CodexTomlAndClaudeJsonLoseOnlyOurPart) {
    const std::string qm = "/h/.local/bin/qm";
    const std::string toml = "model = \"o3\"\n";
    // The inserts build the files with the exact text the editors must later strip.
    auto with_notify = codex_toml_insert(toml, qm);
    ASSERT_TRUE(with_notify && with_notify->kind == NotifyEdit::Kind::Inserted);
    auto with_mcp = codex_mcp_insert(with_notify->text, qm);
    ASSERT_TRUE(with_mcp && *with_mcp);

    const std::string claude = "{\n  \"numStartups\": 3\n}\n";
    auto with_entry = claude_json_insert(claude, qm);
    ASSERT_TRUE(with_entry && *with_entry);

    World w;
    // A user line added after the install must survive the strip.
    w.disk["/h/.codex/config.toml"] = Entry::file(**with_mcp + "# mine\n", 0600);
    w.disk["/h/.claude.json"] = Entry::file(**with_entry, 0600);
    w.backups["002-.claude.json"] = claude;
    Manifest m;
    m.records = {
        rec("/h/.codex/config.toml", Kind::File, Undo::CodexToml, Before::missing(), "edited"),
        rec("/h/.claude.json", Kind::File, Undo::ClaudeJson, Before::file("002-.claude.json", 0600), "edited"),
    };
    const char* why = "edited since install; remove only quiltmark' part";
    std::vector<UndoOp> want = {
        u::Restore{"/h/.claude.json", claude, 0600, why},
        u::Restore{"/h/.codex/config.toml", toml + "# mine\n", 0600, why},
    };
    EXPECT_EQ(w.plan(m), want);
}

TEST(UninstallPlan, OnlyWhatTheInstallLeftIsTakenOut) {
    const std::string ours = "#!/bin/sh\nexec qm\n";
    struct Case {
        const char* what;
        Record record;
        std::optional<Entry> now;  // none: missing
        std::vector<UndoOp> want;
    } cases[] = {
        {"our link", rec("/h/bin/tmux", Kind::Symlink, Undo::Owned, Before::missing(), sha256_hex("/qm-tmux")),
         Entry::link("/qm-tmux"), {u::Remove{"/h/bin/tmux"}}},
        {"the user's own script where our link was",
         rec("/h/bin/tmux", Kind::Symlink, Undo::Owned, Before::missing(), sha256_hex("/qm-tmux")),
         Entry::file("#!/bin/sh\n", 0755), {u::Note{"/h/bin/tmux changed since install; left as is"}}},
        {"the user's own link where ours was",
         rec("/h/bin/tmux", Kind::Symlink, Undo::Owned, Before::link("/old"), sha256_hex("/qm-tmux")),
         Entry::link("/mine"), {u::Note{"/h/bin/tmux changed since install; left as is"}}},
        {"the earlier link already back",
         rec("/h/bin/tmux", Kind::Symlink, Undo::Owned, Before::link("/old"), sha256_hex("/qm-tmux")),
         Entry::link("/old"), {}},
        {"a link gone is put back",
         rec("/h/bin/tmux", Kind::Symlink, Undo::Owned, Before::link("/old"), sha256_hex("/qm-tmux")),
         std::nullopt, {u::Relink{"/h/bin/tmux", "/old"}}},
        {"a file equal to its backup: never written, or restored before",
         rec("/h/.claude.json", Kind::File, Undo::ClaudeJson, Before::file("003-.claude.json", 0600),
             sha256_hex("planned")),
         Entry::file("{\"a\":1}", 0600), {}},
        {"an owned file equal to its backup",
         rec("/h/bin/x", Kind::File, Undo::Owned, Before::file("003-.claude.json", 0600), sha256_hex(ours)),
         Entry::file("{\"a\":1}", 0600), {}},
        {"the same bytes under another mode are a change",
         rec("/h/bin/x", Kind::File, Undo::Owned, Before::file("003-.claude.json", 0600), sha256_hex(ours)),
         Entry::file("{\"a\":1}", 0644), {u::Note{"/h/bin/x changed since install; left as is"}}},
        {"a new shared file holding just the planned bytes",
         rec("/h/.codex/hooks.json", Kind::File, Undo::CodexHooks, Before::missing(), sha256_hex("{}\n")),
         Entry::file("{}\n", 0644), {u::Remove{"/h/.codex/hooks.json"}}},
        {"outside the home folder", rec("/etc/x", Kind::File, Undo::Owned, Before::missing(), sha256_hex(ours)),
         Entry::file(ours, 0644), {u::Note{"/etc/x is outside the home folder; left as is", true}}},
        {"out through ..", rec("/h/../etc/x", Kind::File, Undo::Owned, Before::missing(), sha256_hex(ours)),
         Entry::file(ours, 0644), {u::Note{"/h/../etc/x is outside the home folder; left as is", true}}},
        {"relative", rec("h/x", Kind::File, Undo::Owned, Before::missing(), sha256_hex(ours)),
         Entry::file(ours, 0644), {u::Note{"h/x is outside the home folder; left as is", true}}},
        {"the home folder itself", rec("/h", Kind::Bundle, Undo::Owned, Before::missing()), Entry::dir(),
         {u::Note{"/h is outside the home folder; left as is", true}}},
        {"a folder outside", rec("/h/./x", Kind::Dir, Undo::Owned, Before::missing()), Entry::dir(),
         {u::Note{"/h/./x is outside the home folder; left as is", true}}},
        {"an agent outside", rec("/etc/a.plist", Kind::Launchd, Undo::Owned, Before::missing(), {}, "com.x"),
         std::nullopt, {u::Note{"/etc/a.plist is outside the home folder; left as is", true}}},
    };
    for (const auto& c : cases) {
        World w;
        // Several cases share this backup, so its bytes also stand for "equal to its backup".
        w.backups["003-.claude.json"] = "{\"a\":1}";
        if (c.now) w.disk[c.record.path] = *c.now;
        Manifest m;
        m.records = {c.record};
        EXPECT_EQ(w.plan(m), c.want) << c.what;
    }
}

TEST(UninstallPlan, StrippingKeepsBytesThatAreNotUtf8) {
    // Latin-1 "café" typed into the files after the install.
    const std::string latin1 = "alias caf\xE9=ls\n";
    const std::string block = std::string(ghostty_begin) + "\nkeybind = a\n" + std::string(ghostty_end) + "\n";
    World w;
    w.disk["/h/.zprofile"] = Entry::file(user_rc + path_block + latin1, 0644);
    w.disk["/h/ghostty"] = Entry::file("title = caf\xE9\n\n" + block + latin1, 0644);
    w.disk["/h/settings.json"] = Entry::file("{\"t\": \"caf\xE9\", \"hooks\": {}}\n", 0644);
    // The TOML holds the notify entry under its comment; its last line holds a byte that is not
    // UTF-8.
    w.disk["/h/config.toml"] = Entry::file(std::string(notify_comment) + "\nnotify = [\"/h/qm\", \"attention\", "
                                           "\"hook\", \"codex-notify\"]\nt = \"caf\xE9\"\n", 0644);
    Manifest m;
    m.records = {
        rec("/h/.zprofile", Kind::File, Undo::LoginRc, Before::missing(), "old"),
        rec("/h/ghostty", Kind::File, Undo::Ghostty, Before::missing(), "old"),
        rec("/h/settings.json", Kind::File, Undo::ClaudeSettings, Before::missing(), "old"),
        rec("/h/config.toml", Kind::File, Undo::CodexToml, Before::missing(), "old"),
    };
    const char* why = "edited since install; remove only quiltmark' part";
    // The JSON and TOML editors refuse text that is not UTF-8 and leave a note, while the rc and
    // ghostty strips keep those bytes unchanged.
    std::vector<UndoOp> want = {
        u::Note{"/h/config.toml is not valid UTF-8; left as is", true},
        u::Note{"/h/settings.json is not valid UTF-8; left as is", true},
        u::Restore{"/h/ghostty", "title = caf\xE9\n" + latin1, 0644, why},
        u::Restore{"/h/.zprofile", user_rc + latin1, 0644, why},
    };
    EXPECT_EQ(w.plan(m), want);
}
