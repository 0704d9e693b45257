/*
 * Checks the install views that turn components, planned changes and setup previews into display
 * records, and the JSON they dump to. Each test builds plain values and calls a view function. It
 * then compares either whole view structs or the exact dumped JSON string, so key order and null
 * handling are pinned along with the values.
 */
#include <gtest/gtest.h>

#include "core/base/host.hpp"
#include "core/base/json.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/views.hpp"

using namespace qm;
using namespace qm::install;

namespace {

// Builds a Write change with the fixed reason "why" so expectations can match the why field. Undo
// defaults to Owned and mode to 0644, which the views print as "644".
Change write(std::string path, std::string bytes, Entry before, Undo undo = Undo::Owned, uint32_t mode = 0644) {
    return Change{std::move(path), op::Write{std::move(bytes), mode}, std::move(before), "why", undo};
}

}  // namespace

TEST(Views, ComponentViewsListAllEight) {
    // Notify and Tick are selected but only Tick is installed, so by the flags index 4 is Notify
    // (selected, not installed) and index 5 is Tick (selected and installed). The list holds all
    // eight components, not just the selected ones.
    auto v = component_views({Component::Notify, Component::Tick}, {Component::Tick});
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0].name, "worktree");
    EXPECT_FALSE(v[0].selected);
    EXPECT_TRUE(v[4].selected);
    EXPECT_FALSE(v[4].installed);
    EXPECT_TRUE(v[5].selected && v[5].installed);
    EXPECT_TRUE(v[1].warning);
    auto j = json::dump(to_json(v[2]));
    // The explain text ends with host::words.snap_note, so the expected JSON follows the platform
    // the test is built for.
    const std::string snap = std::string("Arranges your windows into desk layouts. ") + host::words.snap_note;
    EXPECT_EQ(j, R"({"name":"snap","explain":")" + snap + R"(",)"
                 R"J("about":"desk layouts through Rectangle URL actions (qm snap)","warning":null,"default":false,)J"
                 R"("selected":false,"installed":false})");
}

// Paths under home come back with ~ in place of /Users/ann, symlink targets included, while
// /opt/N.app and /t stay as given. Modes print as octal without the leading zero: 0755 gives "755"
// and 04755 gives "4755".
TEST(Views, ChangeViewPerOperation) {
    const std::string home = "/Users/ann";
    struct Case {
        Change change;
        // For a symlink, was names what the link replaces: nothing when missing, the old target
        // for a link, a backed-up note for a file, and its own wording for a directory or special
        // file. Launchd and build put their label or scheme in target.
        ChangeView want;
    } cases[] = {
        {Change{"/Users/ann/.claude/scripts", op::Mkdir{}, Entry::missing(), "directory", Undo::Owned},
         {"mkdir", "~/.claude/scripts", "directory", false, {}, {}, {}, false, {}}},
        // An owned file over other bytes replaces it; over nothing it creates.
        {write("/Users/ann/x.sh", "new\n", Entry::file("old\n", 0755), Undo::Owned, 0755),
         {"modify", "~/x.sh", "why", false, "755", {}, {}, true, {}}},
        {write("/Users/ann/x.sh", "new\n", Entry::missing()),
         {"create", "~/x.sh", "why", false, "644", {}, {}, false, {}}},
        {write("/Users/ann/x.sh", "new\n", Entry::file("new\n", 0600)),
         {"modify", "~/x.sh", "why", false, "644", {}, {}, false, {}}},
        // A shared file gets its diff, never `replaces`.
        {write("/Users/ann/.zprofile", "a\nb\n", Entry::file("a\n", 0644), Undo::LoginRc),
         {"modify", "~/.zprofile", "why", true, "644", {}, {}, false, {{2, "+", "b"}}}},
        {write("/Users/ann/.zprofile", "a\n", Entry::missing(), Undo::LoginRc, 04755),
         {"create", "~/.zprofile", "why", true, "4755", {}, {}, false, {{1, "+", "a"}}}},
        {write("/Users/ann/.claude.json", "{}\n", Entry::file("\xff\n", 0600), Undo::ClaudeJson),
         {"modify", "~/.claude.json", "why", true, "644", {}, {}, false, {{1, "+", "{}"}, {1, "-", "\xEF\xBF\xBD"}}}},
        {Change{"/Users/ann/.local/bin/qm", op::Symlink{"/Applications/Q.app/qm"}, Entry::missing(), "w", Undo::Owned},
         {"symlink", "~/.local/bin/qm", "w", false, {}, "/Applications/Q.app/qm", {}, false, {}}},
        {Change{"/Users/ann/.local/bin/tmux", op::Symlink{"/Users/ann/.local/bin/qm"}, Entry::link("../x"), "w",
                Undo::Owned},
         {"symlink", "~/.local/bin/tmux", "w", false, {}, "~/.local/bin/qm", "a link to ../x", false, {}}},
        {Change{"/Users/ann/l", op::Symlink{"/t"}, Entry::file("x", 0644), "w", Undo::Owned},
         {"symlink", "~/l", "w", false, {}, "/t", "a file (backed up)", false, {}}},
        {Change{"/Users/ann/l", op::Symlink{"/t"}, Entry::dir(), "w", Undo::Owned},
         {"symlink", "~/l", "w", false, {}, "/t", "a directory", false, {}}},
        {Change{"/Users/ann/l", op::Symlink{"/t"}, Entry::other(), "w", Undo::Owned},
         {"symlink", "~/l", "w", false, {}, "/t", "an unreadable or special file", false, {}}},
        {Change{"/Users/ann/Library/LaunchAgents/t.plist", op::Launchd{"com.quiltmark.attention-tick"},
                Entry::missing(), "w", Undo::Owned},
         {"launchd", "~/Library/LaunchAgents/t.plist", "w", false, {}, "com.quiltmark.attention-tick", {}, false, {}}},
        {Change{"/opt/N.app", op::Build{"QuiltmarkNotify", "/src"}, Entry::missing(), "w", Undo::Owned},
         {"build", "/opt/N.app", "w", false, {}, "QuiltmarkNotify", {}, false, {}}},
    };
    // Streaming the path into the failure message names the case that broke.
    for (const auto& c : cases) EXPECT_EQ(change_view(c.change, home), c.want) << c.change.path;

    // cases[4] is the LoginRc .zprofile write; its unset target and was dump as null, and each
    // diff entry as an object with line, sign and text.
    auto j = json::dump(to_json(change_view(cases[4].change, home)));
    EXPECT_EQ(j, R"({"action":"modify","path":"~/.zprofile","why":"why","yours":true,"mode":"644","target":null,)"
                 R"("was":null,"replaces":false,"diff":[{"line":2,"sign":"+","text":"b"}]})");
}

TEST(Views, PlanViewSortsChangesAndAddsFollowups) {
    // An empty plan reports empty, has no followups, and its fingerprint equals sha256_hex of the
    // empty string.
    Plan empty;
    auto ev = plan_view(empty, "/h");
    EXPECT_TRUE(ev.empty);
    EXPECT_TRUE(ev.followups.empty());
    EXPECT_EQ(ev.fingerprint, sha256_hex(""));
    EXPECT_EQ(json::dump(to_json(ev)),
              R"({"components":[],"created":[],"changed":[],"links":[],"dirs":[],"services":[],"builds":[],)"
              R"("notes":[],"followups":[],"empty":true,)"
              R"("fingerprint":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");

    // The changes are three Mkdirs (one with Ghostty undo), a CodexHooks write over nothing, two
    // LoginRc writes over existing files, and one build.
    Plan p;
    p.components = {Component::Notify, Component::Worktree};
    p.changes = {
        Change{"/h/a", op::Mkdir{}, Entry::missing(), "directory", Undo::Owned},
        write("/h/.codex/hooks.json", "{}\n", Entry::missing(), Undo::CodexHooks),
        write("/h/.zprofile", "x\n", Entry::file("", 0644), Undo::LoginRc),
        write("/h/.zprofile", "y\n", Entry::file("x\n", 0644), Undo::LoginRc),
        Change{"/h/b", op::Mkdir{}, Entry::missing(), "directory", Undo::Owned},
        Change{"/h/N.app", op::Build{"QuiltmarkNotify", "/s"}, Entry::missing(), "w", Undo::Owned},
        // A ghostty undo on anything but a write asks nothing of the user.
        Change{"/h/g", op::Mkdir{}, Entry::missing(), "directory", Undo::Ghostty},
    };
    p.notes = {"n1", "n2"};
    auto v = plan_view(p, "/h");
    // Components come out worktree before notify although the plan lists them the other way round,
    // so the order is set by plan_view.
    EXPECT_EQ(v.components, (std::vector<std::string>{"worktree", "notify"}));
    // Every Mkdir lands in dirs, including the Ghostty-undo one, and ~/b stays second.
    ASSERT_EQ(v.dirs.size(), 3u);
    EXPECT_EQ(v.dirs[1].path, "~/b");
    // Only the write over a missing file counts as created; both .zprofile writes count as
    // changed, even the one over an empty file, because a file entry exists.
    EXPECT_EQ(v.created.size(), 1u);
    EXPECT_EQ(v.changed.size(), 2u);
    EXPECT_EQ(v.builds.size(), 1u);
    EXPECT_TRUE(v.links.empty() && v.services.empty());
    EXPECT_EQ(v.notes, p.notes);
    EXPECT_FALSE(v.empty);
    EXPECT_EQ(v.fingerprint, plan_fingerprint(p));
    // The two LoginRc writes yield a single PATH followup worded per platform, and the CodexHooks
    // write yields the trust followup.
    EXPECT_EQ(v.followups, (std::vector<std::string>{
                               host::is_macos ? "Open a new terminal window, so ~/.local/bin is on your PATH."
                                              : "Log out and back in, or run `. ~/.zprofile` in an open shell, so "
                                                "~/.local/bin is on your PATH.",
                               "Codex will ask you once to trust the changed hook, the next time it starts.",
                           }));
    // A Write with Ghostty undo adds the reload followup, and it comes first, ahead of the other
    // two.
    p.changes.push_back(write("/h/.config/ghostty/config", "k\n", Entry::missing(), Undo::Ghostty));
    EXPECT_EQ(followups(p).front(), std::string(host::words.ghostty_reload) + ", so it loads the new keybinds.");
    EXPECT_EQ(followups(p).size(), 3u);
}

TEST(Views, PreviewRecordKeysInOrder) {
    // The preview keys come in a fixed order. The unset installed version and plan dump as null;
    // components and launchd_skipped, left untouched, dump as [] and false.
    SetupPreview pv;
    pv.need = SetupNeed{NeedState::Update, std::nullopt, "0.1.0", {"tick"}};
    pv.source = "/src";
    pv.checks = {Check{"tmux", true, false, "brew install tmux"}};
    pv.blocked = true;
    pv.error = "required prerequisites are missing (above); nothing was changed";
    auto j = json::dump(to_json(pv));
    EXPECT_EQ(j, R"({"need":{"state":"update","installed":null,"bundled":"0.1.0","components":["tick"]},)"
                 R"("source":"/src","checks":[{"what":"tmux","required":true,"ok":false,"fix":"brew install tmux"}],)"
                 R"("blocked":true,"components":[],"plan":null,)"
                 R"("error":"required prerequisites are missing (above); nothing was changed","launchd_skipped":false})");
}
