/*
 * Checks the state::fs helpers: tilde expansion against HOME, lexical path resolution against an
 * optional base, directory listing split into folders and files, single-folder creation, and
 * Unicode lower-casing. Each test points HOME at one temp dir and builds entries in a second temp
 * dir, `tree`. Listing and creation take the same input and base as resolve, so paths are folded
 * before the file system is touched. Errors are compared as exact strings: the resolved path, then
 * the system message and its errno.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/state/fs.hpp"
#include "core/base/json.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

class Fs : public ::testing::Test {
protected:
    // HOME is set for every test, so H() and every "~" expansion below agree on one folder.
    void SetUp() override { env.set("HOME", home.path()); }

    const std::string& H() const { return home.path(); }

    test::TempDir home{"qmfsh"};
    test::TempDir tree{"qmfst"};
    test::ScopedEnv env;
};

// Passed as the base to say "no base given".
std::optional<std::string> none;

}  // namespace

// Only a leading "~" that stands alone or is followed by "/" expands; "~al" and a tilde later in
// the path stay as written. With HOME unset, "~" gives "" and "~/a" gives "a", so the tilde and
// its slash both drop.
TEST_F(Fs, ExpandTilde) {
    EXPECT_EQ(state::fs::expand_tilde("~"), H());
    EXPECT_EQ(state::fs::expand_tilde("~/a/b"), H() + "/a/b");
    EXPECT_EQ(state::fs::expand_tilde("~/"), H() + "/");
    EXPECT_EQ(state::fs::expand_tilde("~al/x"), "~al/x");
    EXPECT_EQ(state::fs::expand_tilde("a/~"), "a/~");
    env.unset("HOME");
    EXPECT_EQ(state::fs::expand_tilde("~"), "");
    EXPECT_EQ(state::fs::expand_tilde("~/a"), "a");
}

// With no base the input is taken from HOME ("a/./b/../c//" gives H()/a/c); an absolute input
// ignores the base; the base is itself expanded ("~/code"). A relative base stays relative ("a" on
// "rel" gives "rel/a"), yet climbing above it ("../.." on "rel") yields "/". ".." at "/" stays
// "/", and "~//etc" gives "/etc", not a folder under home.
TEST_F(Fs, ResolveFoldsPathsLexically) {
    struct Case {
        const char* input;
        std::optional<std::string> base;
        std::string want;
    } cases[] = {
        {"~", none, H()},
        {"", "/base", "/base"},
        {"..", "/", "/"},
        {"../x", "/a/b", "/a/x"},
        {"~/p", "/base", H() + "/p"},
        {"~user", "/base", "/base/~user"},
        {"a", "rel", "rel/a"},
        {"a/./b/../c//", none, H() + "/a/c"},
        {"/x/../../y/.", "/ignored", "/y"},
        {"sub", "~/code", H() + "/code/sub"},
        {"~//etc", "/base", "/etc"},
        {"../..", "rel", "/"},  // nothing kept at all
        {"", "", "/"},
        {".", "/a/b/", "/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(state::fs::resolve(c.input, c.base), c.want) << '"' << c.input << '"';

    // With HOME gone, a missing base folds to the root, so "x" becomes "/x".
    env.unset("HOME");
    EXPECT_EQ(state::fs::resolve("x", none), "/x");
    EXPECT_EQ(state::fs::resolve("~", none), "/");
}

// The tree holds three folders, seven plain files, a link to a folder, a dangling link and a fifo.
// Only real folders go to `dirs`; both links and the fifo land in `files`, giving 7 + 3 = 10.
// Sorting by lower-cased name puts ".hidden" before "sub" before "Zeta".
TEST_F(Fs, ListsEveryEntryKindSortedByLowerCasedName) {
    const std::string t = tree.path();
    ASSERT_EQ(::mkdir((tree / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree / ".hidden").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree / "Zeta").c_str(), 0755), 0);
    for (const char* f : {"b", "A", "a", ".dot", "\xC3\x89t\xC3\xA9", "ea", "raw\xFF"}) test::write_file(tree / f, "x");
    ASSERT_EQ(::symlink((tree / "sub").c_str(), (tree / "link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink((tree / "missing").c_str(), (tree / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);

    auto l = state::fs::list_dir(t, none);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->path, t);
    EXPECT_EQ(l->dirs, (std::vector<std::string>{".hidden", "sub", "Zeta"}));
    ASSERT_EQ(l->files.size(), 10u);
    // "A" and "a" lower-case alike and keep the order the system gave them.
    std::vector<std::string> aa{l->files[1], l->files[2]};
    std::sort(aa.begin(), aa.end());
    EXPECT_EQ(aa, (std::vector<std::string>{"A", "a"}));
    // The two tied names are blanked so the whole list can be compared whatever order they came
    // in.
    l->files[1] = l->files[2] = "?";
    EXPECT_EQ(l->files, (std::vector<std::string>{".dot", "?", "?", "b", "dangling", "ea", "fifo", "link-to-dir",
                                                  "raw\xEF\xBF\xBD", "\xC3\x89t\xC3\xA9"}));
}

// "via/../via/." is folded against the tree first, giving tree/via, so ".." never walks out of the
// linked folder; only then is the result made canonical, which turns it into tree/real.
TEST_F(Fs, ListedPathIsCanonicalAndInputIsResolvedFirst) {
    ASSERT_EQ(::mkdir((tree / "real").c_str(), 0755), 0);
    test::write_file(tree / "real/inside", "");
    ASSERT_EQ(::symlink((tree / "real").c_str(), (tree / "via").c_str()), 0);
    auto l = state::fs::list_dir("via/../via/.", tree.path());
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->path, tree / "real");
    EXPECT_EQ(l->files, (std::vector<std::string>{"inside"}));

    test::write_file(home / "in-home", "");
    auto h = state::fs::list_dir("~", none);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->path, H());
    EXPECT_EQ(h->files, (std::vector<std::string>{"in-home"}));
    // An empty input lists the base itself.
    EXPECT_EQ(state::fs::list_dir("", tree / "real")->path, tree / "real");

    // The JSON keeps the key order path, dirs, files.
    EXPECT_EQ(json::dump(to_json(*l)), R"({"path":")" + tree / "real" + R"(","dirs":[],"files":["inside"]})");
}

// "nope/../missing" is folded to tree/missing before the lookup fails, so the message names the
// folded path.
TEST_F(Fs, ListErrorsNameThePath) {
    test::write_file(tree / "plain", "x");
    EXPECT_EQ(state::fs::list_dir("nope/../missing", tree.path()).error(),
              tree / "missing" + ": No such file or directory (os error 2)");
    EXPECT_EQ(state::fs::list_dir(tree / "plain", none).error(), tree / "plain" + ": Not a directory (os error 20)");
    // The NUL is shown escaped, never raw.
    EXPECT_EQ(state::fs::list_dir(std::string("a\0b", 3), tree.path()).error(), tree / "a\\0b: path contains a NUL byte");
    EXPECT_EQ(state::fs::create_dir(std::string("a\0b", 3), tree.path()).error(), tree / "a\\0b: path contains a NUL byte");
}

// `t` in home links to the tree, so "~/t" reaches it through the link. The umask is fixed at 022
// so a 0755 folder is expected, and it is restored before any assertion can stop the test.
TEST_F(Fs, CreateDirMakesExactlyOneFolder) {
    ASSERT_EQ(::symlink(tree.path().c_str(), (home / "t").c_str()), 0);
    mode_t old = ::umask(022);
    auto made = state::fs::create_dir("new", "~/t");
    ::umask(old);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, H() + "/t/new");  // resolved, not canonical
    struct stat st;
    ASSERT_EQ(::stat((tree / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A missing parent is an error, not created on the way, and an existing name fails with errno
    // 17.
    EXPECT_EQ(state::fs::create_dir("x/y", tree.path()).error(), tree / "x/y" + ": No such file or directory (os error 2)");
    EXPECT_EQ(state::fs::create_dir("new", tree.path()).error(), tree / "new" + ": File exists (os error 17)");
}

// Lower-casing can change the byte length: the two-byte input in the dotted-capital case becomes
// three bytes. Bytes that are not valid UTF-8 pass through untouched while the letters around them
// still change.
TEST(FsLower, UnicodeLowerCase) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"ABC-xyz_09", "abc-xyz_09"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                               // ÉTÉ
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},                 // МИР
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}, // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                 // ΣΑ
        {"\xC4\xB0", "i\xCC\x87"},                                                 // İ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                 // Deseret
        {"A\xFF" "B", "a\xFF" "b"},                                                // invalid bytes kept
    };
    for (const auto& c : cases) EXPECT_EQ(state::fs::lower(c.in), c.want) << c.in;
}
