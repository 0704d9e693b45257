/*
 * Tests for the install model: component names and texts, version comparison, deciding whether
 * setup is fresh, an update or current, how the manifest merges records, and how the Planner turns
 * desired writes, folders and links into a list of changes. Each Planner test fills a FakeDisk
 * table, hands its probe to a Planner, calls write, mkdirs or symlink, and then checks
 * plan.changes in order. The Planner sees the disk only through that probe, so whatever the table
 * lacks reads as missing.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/install/model.hpp"

using namespace qm;
using namespace qm::install;

namespace {

// A disk made of a table: every path not in it is missing.
struct FakeDisk {
    // Keys are exact path strings, so "/h" and "/h/" are different entries.
    std::map<std::string, Entry> at;
    Probe probe() const {
        // The lambda captures this, so the FakeDisk must outlive any Planner holding the probe,
        // and later edits to at are visible to it.
        return [this](const std::string& p) {
            auto it = at.find(p);
            return it == at.end() ? Entry::missing() : it->second;
        };
    }
};

// Collects change paths in plan order, so a single vector comparison checks both which changes
// were made and their order.
std::vector<std::string> paths(const Plan& p) {
    std::vector<std::string> out;
    for (const auto& c : p.changes) out.push_back(c.path);
    return out;
}

}  // namespace

TEST(Component, NamesParseExactlyAndKeepTheirOrder) {
    std::vector<std::string> want = {"worktree", "skip-permission-prompt", "snap", "dictate",
                                     "notify",   "tick",                   "mcp",  "completions"};
    Components all(all_components.begin(), all_components.end());
    EXPECT_EQ(names(all), want);
    for (const auto& n : want) {
        auto c = parse_component(n);
        ASSERT_TRUE(c) << n;
        EXPECT_EQ(name(*c), n);
    }
    // Parsing is exact: a wrong case, surrounding spaces, the empty string and "all" are all
    // rejected.
    for (const char* bad : {"Notify", "all", "", " mcp", "mcp "}) EXPECT_FALSE(parse_component(bad)) << bad;
    // Only skip-permission-prompt warns; the notify text names the compiler.
    for (Component c : all_components) EXPECT_EQ(warning(c).has_value(), c == Component::SkipPermissionPrompt);
    EXPECT_EQ(about(Component::Notify),
              "QuiltmarkNotify.app and QuiltmarkPill.app (branded banners, the pinned chime, the pill); built with " +
                  std::string(companion_compiler) + " from a checkout, copied prebuilt from a release bundle");
}

TEST(Version, ComparesTheFirstThreeNumericFields) {
    struct Case {
        const char* a;
        const char* b;
        bool lt;
    } cases[] = {
        {"0.1.0", "0.1.0", false},  {"0.0.9", "0.1.0", true},       {"0.2", "0.1.0", false},
        {"0.1", "0.1.0", false},    {"0.1.0-rc1", "0.1.0", false},   {"1.2.x", "1.2.0", false},
        {"1.2.x", "1.2.1", true},   {"", "0.1.0", true},             {"garbage", "0.0.0", false},
        {"0.1.0.9", "0.1.0", false}, {"0.1+5", "0.1.6", true},       {"99999999999999999999.0", "0.1", true},
        {"0.10.0", "0.9.0", false}, {"1.0.0", "0.99.99", false},
    };
    // Missing fields count as zero ("0.1" equals "0.1.0"), and a fourth field is ignored. A field
    // like "x" reads as below 1, since "1.2.x" < "1.2.1". The overflowing first field in
    // "99999999999999999999.0" ends up below "0.1".
    for (const auto& c : cases) EXPECT_EQ(version_lt(c.a, c.b), c.lt) << c.a << " < " << c.b;
}

TEST(SetupNeed, FreshUpdateOrCurrent) {
    // With no manifest the state is Fresh, with nothing installed and no components.
    auto need = setup_need(std::nullopt, "0.1.0");
    EXPECT_EQ(need, (SetupNeed{NeedState::Fresh, std::nullopt, "0.1.0", {}}));

    Manifest m;
    m.components = {"notify", "tick"};
    // A manifest without a qm_version reads as an Update and carries its recorded components.
    need = setup_need(m, "0.1.0");
    EXPECT_EQ(need, (SetupNeed{NeedState::Update, std::nullopt, "0.1.0", {"notify", "tick"}}));

    struct Case {
        const char* recorded;
        NeedState want;
    } cases[] = {{"0.1.0", NeedState::Current}, {"0.0.9", NeedState::Update}, {"0.2", NeedState::Current}};
    for (const auto& c : cases) {
        m.qm_version = c.recorded;
        need = setup_need(m, "0.1.0");
        EXPECT_EQ(need.state, c.want) << c.recorded;
        EXPECT_EQ(need.installed, std::optional<std::string>(c.recorded));
    }
}

TEST(Manifest, RecordingAgainKeepsTheFirstBefore) {
    Manifest m;
    m.record({"/h/.zprofile", Kind::File, Undo::LoginRc, Before::file("000-.zprofile", 0644), "aa", {}});
    // A second record for the same path keeps the first undo and before, so the original state
    // stays restorable, but takes the new after_sha256.
    m.record({"/h/.zprofile", Kind::File, Undo::Owned, Before::missing(), "bb", {}});
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].undo, Undo::LoginRc);
    EXPECT_EQ(m.records[0].before, Before::file("000-.zprofile", 0644));
    EXPECT_EQ(m.records[0].after_sha256, "bb");

    // A launch agent and the plist file at the same path stay two records;
    // two agents with different labels too.
    m.record({"/h/a.plist", Kind::File, Undo::Owned, Before::missing(), "cc", {}});
    m.record({"/h/a.plist", Kind::Launchd, Undo::Owned, Before::missing(), {}, "a"});
    m.record({"/h/a.plist", Kind::Launchd, Undo::Owned, Before::missing(), {}, "b"});
    // Records match on path, kind and label together. Re-recording agent "a" with Before::dir
    // therefore merges into records[2] and leaves its before as missing.
    m.record({"/h/a.plist", Kind::Launchd, Undo::Owned, Before::dir(), {}, "a"});
    ASSERT_EQ(m.records.size(), 4u);
    EXPECT_EQ(m.records[2].before, Before::missing());
}

TEST(Planner, WritesOnlyWhatDiffers) {
    FakeDisk disk;
    disk.at["/h"] = Entry::dir();
    disk.at["/h/f"] = Entry::file("same", 0644);
    disk.at["/h/x"] = Entry::file("old", 0600);
    // 04755 carries the set-uid bit. Writing with no mode must not treat the file as differing.
    disk.at["/h/s"] = Entry::file("same", 04755);

    Planner p(disk.probe());
    p.write("/h/f", "same", std::nullopt, Undo::Owned, "w");  // identical: nothing
    p.write("/h/f", "same", 0644, Undo::Owned, "w");          // identical mode given: nothing
    p.write("/h/s", "same", std::nullopt, Undo::Owned, "w");  // set-id bits kept: nothing
    EXPECT_TRUE(p.plan.changes.empty());

    p.write("/h/f", "same", 0755, Undo::Owned, "mode alone");
    // With no mode given, the existing file's 0600 is kept. A new file with no mode gets 0644, as
    // in changes[2].
    p.write("/h/x", "new", std::nullopt, Undo::CodexToml, "keeps its mode");
    p.write("/h/n", "new", std::nullopt, Undo::Owned, "new file");
    ASSERT_EQ(p.plan.changes.size(), 3u);
    EXPECT_EQ(p.plan.changes[0].op, Op(op::Write{"same", 0755}));
    EXPECT_EQ(p.plan.changes[1].op, Op(op::Write{"new", 0600}));
    EXPECT_EQ(p.plan.changes[1].before, Entry::file("old", 0600));
    EXPECT_EQ(p.plan.changes[1].undo, Undo::CodexToml);
    EXPECT_EQ(p.plan.changes[2].op, Op(op::Write{"new", 0644}));
    EXPECT_EQ(p.plan.changes[2].before, Entry::missing());
}

TEST(Planner, PlansMissingFoldersOnceOuterFirst) {
    FakeDisk disk;
    disk.at["/"] = Entry::dir();
    disk.at["/h"] = Entry::dir();
    disk.at["/h/file"] = Entry::file("x", 0644);

    Planner p(disk.probe());
    p.write("/h/a/b/one", "1", std::nullopt, Undo::Owned, "w");
    // Both writes share /h/a/b, yet each missing folder is planned once, outer first, before the
    // first write that needs it.
    p.write("/h/a/b/two", "2", std::nullopt, Undo::Owned, "w");
    p.mkdirs("/h/a/c");
    // Below a regular file nothing is planned for it or above it.
    p.mkdirs("/h/file/sub/deeper");
    EXPECT_EQ(paths(p.plan), (std::vector<std::string>{"/h/a", "/h/a/b", "/h/a/b/one", "/h/a/b/two", "/h/a/c",
                                                       "/h/file/sub", "/h/file/sub/deeper"}));
    // Indices 0, 1 and 4 are the Mkdir changes for /h/a, /h/a/b and /h/a/c.
    for (size_t i : {0u, 1u, 4u}) {
        EXPECT_EQ(p.plan.changes[i].op, Op(op::Mkdir{}));
        EXPECT_EQ(p.plan.changes[i].why, "directory");
        EXPECT_EQ(p.plan.changes[i].before, Entry::missing());
    }
}

TEST(Planner, MkdirsStopsAtAFileInTheWay) {
    FakeDisk disk;
    disk.at["/h"] = Entry::dir();
    disk.at["/h/file"] = Entry::file("x", 0644);
    Planner p(disk.probe());
    p.mkdirs("/h/file");
    // Neither an existing file nor an existing folder at the path itself produces a change.
    p.mkdirs("/h");
    EXPECT_TRUE(p.plan.changes.empty());
}

TEST(Planner, LinksUnlessAlreadyThere) {
    FakeDisk disk;
    disk.at["/h"] = Entry::dir();
    disk.at["/h/bin"] = Entry::dir();
    disk.at["/h/bin/qm"] = Entry::link("/app/qm/");
    disk.at["/h/bin/tmux"] = Entry::link("/usr/bin/tmux");
    disk.at["/h/bin/dir"] = Entry::dir();

    Planner p(disk.probe());
    // Targets compare after normalising, so a doubled slash or trailing slash still counts as the
    // same link.
    p.symlink("/h/bin/qm", "/app//qm", "same target, other spelling");
    EXPECT_TRUE(p.plan.changes.empty());
    p.symlink("/h/bin/tmux", "/app/qm-tmux", "foreign link");
    p.symlink("/h/bin/dir", "/app/qm", "folder in the way");
    // The missing parent /h/new gets its Mkdir before the link, putting the Symlink at index 3.
    p.symlink("/h/new/link", "/app/qm", "new");
    EXPECT_EQ(paths(p.plan), (std::vector<std::string>{"/h/bin/tmux", "/h/bin/dir", "/h/new", "/h/new/link"}));
    EXPECT_EQ(p.plan.changes[0].before, Entry::link("/usr/bin/tmux"));
    EXPECT_EQ(p.plan.changes[1].before, Entry::dir());
    EXPECT_EQ(p.plan.changes[3].op, Op(op::Symlink{"/app/qm"}));

    // Notes are kept in call order and are separate from changes.
    p.note("one");
    p.note("two");
    EXPECT_EQ(p.plan.notes, (std::vector<std::string>{"one", "two"}));
}
