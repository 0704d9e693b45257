/*
 * Checks line_diff_rows and the plan fingerprint. The diff turns an old and a new text into rows
 * of line number, sign and text for changed lines only, or into one summary row when the texts are
 * too large to compare. plan_fingerprint is the hex SHA-256 of fingerprint_text. The test pins
 * that text for one plan, then mutates copies to show which fields reach the digest and which do
 * not.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/base/json.hpp"
#include "core/install/diff.hpp"
#include "core/install/fingerprint.hpp"

using namespace qm;
using namespace qm::install;

namespace {

std::string lines(int n, const char* prefix = "line ") {
    std::string out;
    for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// Makes a Change that writes bytes with a mode. The why text is fixed because the fingerprint
// ignores it.
Change write(std::string path, std::string bytes, Entry before, Undo undo = Undo::Owned, uint32_t mode = 0644) {
    return Change{std::move(path), op::Write{std::move(bytes), mode}, std::move(before), "why", undo};
}

}  // namespace

// Row numbers count lines of the old text. A removed line keeps its own number, and an added line
// takes the number of the old line it goes before, or one past the end when appended; in the first
// case "d" follows the third old line and gets 4. Where a line is replaced, the added row comes
// first.
TEST(LineDiff, ListsOnlyAddedAndRemovedLines) {
    struct Case {
        const char* old_text;
        const char* new_text;
        std::vector<DiffRow> rows;
    } cases[] = {
        {"a\nb\nc\n", "a\nc\nd\n", {{2, "-", "b"}, {4, "+", "d"}}},
        {"x\n", "y\n", {{1, "+", "y"}, {1, "-", "x"}}},  // the insertion first
        {"", "one\ntwo\n", {{1, "+", "one"}, {1, "+", "two"}}},
        {"one\ntwo\n", "", {{1, "-", "one"}, {2, "-", "two"}}},
        {"a\nb", "a\nb\n", {}},  // a final line feed is no line
        {"", "", {}},
        {"\n", "", {{1, "-", ""}}},
        {"a\r\nb\n", "a\nb\n", {{1, "+", "a"}, {1, "-", "a\r"}}},  // a carriage return stays in its line
        {"a\nb\n", "a\nb\nc\n", {{3, "+", "c"}}},
        {"é\n", "é\nü\n", {{2, "+", "ü"}}},
        // bytes that are not UTF-8 compare and show as U+FFFD
        {"a\xFF\nb\n", "a\xFE\nc\xE2\n", {{2, "+", "c\xEF\xBF\xBD"}, {2, "-", "b"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line_diff_rows(c.old_text, c.new_text), c.rows) << c.old_text << " -> " << c.new_text;
}

TEST(LineDiff, TheLimitIsOnLinePairs) {
    // 3,000 x 3,000 is exactly the limit: still diffed.
    std::string a = lines(3000), b = lines(3000);
    b.replace(b.find("line 1500\n"), 10, "changed\n");
    auto rows = line_diff_rows(a, b);
    EXPECT_EQ(rows, (std::vector<DiffRow>{{1501, "+", "changed"}, {1501, "-", "line 1500"}}));

    EXPECT_EQ(line_diff_rows(lines(3001), lines(3000)),
              (std::vector<DiffRow>{{0, "…", "(3001 lines -> 3000 lines)"}}));
    EXPECT_EQ(line_diff_rows(lines(3000), lines(3001)),
              (std::vector<DiffRow>{{0, "…", "(3000 lines -> 3001 lines)"}}));
    EXPECT_EQ(json::dump(to_json(DiffRow{0, "…", "t"})), R"({"line":0,"sign":"…","text":"t"})");
}

TEST(Fingerprint, CanonicalTextAndDigest) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Plan empty;
    EXPECT_EQ(plan_fingerprint(empty), sha256_hex(""));

    Plan p;
    // The text lists these as "worktree,tick,", each followed by a comma, so the order written
    // here is not the order printed.
    p.components = {Component::Tick, Component::Worktree};
    p.changes = {
        Change{"/h/d", op::Mkdir{}, Entry::missing(), "directory", Undo::Owned},
        write("/h/f", "abc", Entry::file("", 0600), Undo::LoginRc, 0755),
        Change{"/h/l", op::Symlink{"/t"}, Entry::link("/old"), "w", Undo::Owned},
        Change{"/h/a.plist", op::Launchd{"com.x"}, Entry::dir(), "w", Undo::Owned},
        Change{"/h/N.app", op::Build{"QuiltmarkNotify", "/src"}, Entry::other(), "w", Undo::Owned},
    };
    // Written out by hand.
    std::string want =
        "worktree,tick,"
        "\n/h/d|mkdir|missing"
        "\n/h/f|write:755:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad|"
        "file:600:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
        "\n/h/l|symlink:/t|link:/old"
        "\n/h/a.plist|launchd:com.x|dir"
        "\n/h/N.app|build:QuiltmarkNotify|other";
    // Each change follows on its own line in plan order as path|operation|prior entry. A write
    // shows its mode in octal without the leading zero plus the digest of its bytes, a prior file
    // shows its mode and the digest of its bytes, and a build shows only its name.
    EXPECT_EQ(fingerprint_text(p), want);
    EXPECT_EQ(plan_fingerprint(p), sha256_hex(want));
    EXPECT_EQ(plan_fingerprint(p).size(), 64u);

    // What must not change the fingerprint, and what must.
    using Mutate = std::function<void(Plan&)>;
    // Each case mutates a copy of p, and changes says whether the copy's fingerprint must differ
    // from p's. The why text, undo kind, notes and build source stay out of the text.
    struct Case {
        const char* what;
        Mutate mutate;
        bool changes;
    } cases[] = {
        {"why", [](Plan& q) { q.changes[1].why = "other"; }, false},
        {"undo", [](Plan& q) { q.changes[1].undo = Undo::Owned; }, false},
        {"notes", [](Plan& q) { q.notes.push_back("n"); }, false},
        {"build source", [](Plan& q) { std::get<op::Build>(q.changes[4].op).source = "/elsewhere"; }, false},
        {"mode", [](Plan& q) { std::get<op::Write>(q.changes[1].op).mode = 0644; }, true},
        {"bytes", [](Plan& q) { std::get<op::Write>(q.changes[1].op).bytes = "abd"; }, true},
        {"before bytes", [](Plan& q) { q.changes[1].before = Entry::file("x", 0600); }, true},
        {"before mode", [](Plan& q) { q.changes[1].before = Entry::file("", 0644); }, true},
        {"before kind", [](Plan& q) { q.changes[3].before = Entry::missing(); }, true},
        {"link target", [](Plan& q) { std::get<op::Symlink>(q.changes[2].op).target = "/u"; }, true},
        {"order", [](Plan& q) { std::swap(q.changes[0], q.changes[2]); }, true},
        {"path", [](Plan& q) { q.changes[0].path = "/h/e"; }, true},
        {"component", [](Plan& q) { q.components.insert(Component::Mcp); }, true},
        {"dropped change", [](Plan& q) { q.changes.pop_back(); }, true},
    };
    for (const auto& c : cases) {
        Plan q = p;
        c.mutate(q);
        EXPECT_EQ(plan_fingerprint(q) != plan_fingerprint(p), c.changes) << c.what;
    }
}
