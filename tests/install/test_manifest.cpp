/*
 * Tests the install manifest's JSON form: the exact text manifest_text writes, a save and load
 * round trip at Library/Application Support/quiltmark/install-manifest.json under a home folder,
 * and the reader's accepted shapes and exact refusal messages. put and slurp reach the disk
 * without the code under test, so a test can plant malformed manifests or obstacles and read back
 * raw bytes. write_atomic is tested on its own: it writes through a fixed sibling temp name and
 * renames it into place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "core/base/files.hpp"
#include "core/install/manifest.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
namespace fs = std::filesystem;

namespace {

// put writes the text byte for byte and makes parent folders, so a test can plant any manifest
// text, valid or not, or a file where a folder belongs.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// slurp gives "<missing>" for an absent file, so a missing file fails any comparison with real
// content.
std::string slurp(const std::string& path) { return files::read_optional(path).value_or("<missing>"); }

// sample has one record of each Kind and each Before variant, one after_sha256, one label, and a
// path with a non-ASCII letter and quotes for the escaping.
Manifest sample() {
    Manifest m;
    m.components = {"notify", "tick"};
    // The record fields run path, kind, undo, before, after_sha256, label, matching the
    // six-element array form the reader accepts; an empty {} leaves its key out of the text.
    m.records.push_back({"/h/Library", Kind::Dir, Undo::Owned, Before::missing(), {}, {}});
    // The mode 0644 is written in decimal, as "mode": 420.
    m.records.push_back({"/h/.zprofile", Kind::File, Undo::LoginRc, Before::file("001-.zprofile", 0644), "ab12", {}});
    m.records.push_back({"/h/.local/bin/qm", Kind::Symlink, Undo::Owned, Before::link("/old/qm"), {}, {}});
    m.records.push_back({"/h/tick.plist", Kind::Launchd, Undo::Owned, Before::dir(), {}, "com.quiltmark.tick"});
    // In the text the é stays as raw UTF-8 and the quotes are escaped as \".
    m.records.push_back({"/h/é \"q\"", Kind::Bundle, Undo::ClaudeJson, Before::missing(), {}, {}});
    m.qm_version = "0.1.0";
    return m;
}

// The text is pinned exactly: two-space indent, keys in a fixed order, absent optionals left out,
// qm_version last, and a final newline.
const char* sample_text = R"({
  "version": 1,
  "components": [
    "notify",
    "tick"
  ],
  "records": [
    {
      "path": "/h/Library",
      "kind": "dir",
      "undo": "owned",
      "before": {
        "kind": "missing"
      }
    },
    {
      "path": "/h/.zprofile",
      "kind": "file",
      "undo": "login-rc",
      "before": {
        "kind": "file",
        "backup": "001-.zprofile",
        "mode": 420
      },
      "after_sha256": "ab12"
    },
    {
      "path": "/h/.local/bin/qm",
      "kind": "symlink",
      "undo": "owned",
      "before": {
        "kind": "link",
        "target": "/old/qm"
      }
    },
    {
      "path": "/h/tick.plist",
      "kind": "launchd",
      "undo": "owned",
      "before": {
        "kind": "dir"
      },
      "label": "com.quiltmark.tick"
    },
    {
      "path": "/h/é \"q\"",
      "kind": "bundle",
      "undo": "claude-json",
      "before": {
        "kind": "missing"
      }
    }
  ],
  "qm_version": "0.1.0"
}
)";

}  // namespace

TEST(ManifestFile, ExactTextAndBack) {
    EXPECT_EQ(install::io::manifest_text(sample()), sample_text);
    // An empty manifest still writes version 1 and both empty arrays, as "[]", and has no
    // qm_version.
    EXPECT_EQ(install::io::manifest_text(Manifest{}),
              "{\n  \"version\": 1,\n  \"components\": [],\n  \"records\": []\n}\n");

    test::TempDir home;
    // save_manifest takes the home folder and places the file in the quiltmark folder under
    // Library/Application Support.
    ASSERT_TRUE(install::io::save_manifest(home.path(), sample()));
    std::string path = home / "Library/Application Support/quiltmark/install-manifest.json";
    EXPECT_EQ(slurp(path), sample_text);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The saved manifest has mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto back = install::io::load_manifest(home.path());
    ASSERT_TRUE(back) << back.error();
    // The loaded manifest equals sample(), so every field survives the round trip.
    EXPECT_EQ(*back, sample());
    // Nothing is left beside the manifest.
    int entries = 0;
    // Counting the folder's entries shows that saving leaves no temp file beside the manifest.
    for (auto& e : fs::directory_iterator(home / "Library/Application Support/quiltmark")) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(ManifestFile, ALinkTargetKeepsEveryByte) {
    // A target that is not UTF-8 is shown replaced and kept whole beside;
    // a UTF-8 one is written as it always was (the sample above).
    Manifest m;
    m.records.push_back({"/h/.local/bin/tmux", Kind::Symlink, Undo::Owned, Before::link("/opt/t\xffmux"), {}, {}});
    std::string text = install::io::manifest_text(m);
    // The bad byte shows as U+FFFD in "target", and "target_hex" right after it holds every byte
    // of the real target.
    EXPECT_NE(text.find("\"target\": \"/opt/t\uFFFDmux\",\n        \"target_hex\": \"2f6f70742f74ff6d7578\"\n"),
              std::string::npos)
        << text;
    test::TempDir home;
    ASSERT_TRUE(install::io::save_manifest(home.path(), m));
    auto back = install::io::load_manifest(home.path());
    ASSERT_TRUE(back) << back.error();
    // Loading restores the exact target, so the 0xff byte comes back from target_hex.
    EXPECT_EQ(*back, m);
}

// A shared file the user edited between installs says so; the key is
// written only then, so every other record reads and writes as before.
TEST(ManifestFile, AnEditBetweenInstallsIsKept) {
    Manifest m;
    Record r{"/h/.zprofile", Kind::File, Undo::LoginRc, Before::file("001-.zprofile", 0644), "ab12", {}};
    r.edited = true;
    m.records.push_back(r);
    std::string text = install::io::manifest_text(m);
    // "edited": true follows after_sha256 as the record's last key.
    EXPECT_NE(text.find("\"after_sha256\": \"ab12\",\n      \"edited\": true\n    }"), std::string::npos) << text;
    test::TempDir home;
    ASSERT_TRUE(install::io::save_manifest(home.path(), m));
    auto back = install::io::load_manifest(home.path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

// A missing file loads as an empty Manifest, while read_manifest succeeds with no value, so a
// caller can tell "never installed" apart from an empty manifest.
TEST(ManifestFile, MissingIsFreshAndEmpty) {
    test::TempDir home;
    auto m = install::io::load_manifest(home.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, Manifest{});
    auto r = install::io::read_manifest(home.path());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

// The accepted shapes are: unknown keys skipped, null read as absent, any version number, records
// as six-element arrays, kind as a one-key object, before as an array, and the whole manifest as a
// four-element array. Each refusal's reader message is pinned exactly.
TEST(ManifestFile, ReaderAcceptsAndRefuses) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        // Unknown keys are skipped, nulls read as none, any version is accepted.
        {R"({"version":7,"components":[],"records":[{"path":"/p","kind":"file","undo":"owned",
            "before":{"kind":"missing","extra":1},"after_sha256":null,"label":null,"x":[]}],"qm_version":null,"y":2})",
         ""},
        {R"({"version":1,"components":[],"records":[["/p","dir","owned",{"kind":"dir"},null,null]]})", ""},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":{"file":null},"undo":"ghostty",
            "before":["file","b",384]}]})",
         ""},
        {R"([1,["a"],[],"0.1.0"])", ""},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"file","undo":"owned"}]})",
         "missing field `before`"},
        {R"({"version":1,"components":[]})", "missing field `records`"},
        {R"({"components":[],"records":[]})", "missing field `version`"},
        {R"({"version":1,"version":1,"components":[],"records":[]})", "duplicate field `version`"},
        {R"({"version":-1,"components":[],"records":[]})", "invalid value: integer `-1`, expected u32"},
        {R"({"version":4294967296,"components":[],"records":[]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":1,"components":"notify","records":[]})",
         "invalid type: string \"notify\", expected a sequence"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"File","undo":"owned","before":{"kind":"dir"}}]})",
         "unknown variant `File`, expected one of `dir`, `file`, `symlink`, `launchd`, `bundle`"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"own","before":{"kind":"dir"}}]})",
         "unknown variant `own`, expected one of `owned`, `claude-settings`, `codex-hooks`, `codex-toml`, "
         "`ghostty`, `login-rc`, `claude-json`"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"gone"}}]})",
         "unknown variant `gone`, expected one of `missing`, `file`, `link`, `dir`"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{}}]})",
         "missing field `kind`"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"file","backup":"b"}}]})",
         "missing field `mode`"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"link"}}]})",
         "missing field `target`"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"link","target":"x","target_hex":"7g"}}]})",
         "invalid value: string \"7g\", expected hexadecimal bytes"},
        // A link holds at least one byte and no NUL: a target that would be cut short is a damaged record.
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"symlink","undo":"owned","before":{"kind":"link","target":"/opt\uFFFD/x","target_hex":"2f6f7074002f78"}}]})",
         "invalid value: string \"2f6f7074002f78\", expected a link target"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"symlink","undo":"owned","before":{"kind":"link","target":"x","target_hex":""}}]})",
         "invalid value: string \"\", expected a link target"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"symlink","undo":"owned","before":{"kind":"link","target":""}}]})",
         "invalid value: string \"\", expected a link target"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"symlink","undo":"owned","before":["link","/opt\u0000/x"]}]})",
         "invalid value: string \"/opt\\0/x\", expected a link target"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":"dir"}]})",
         "invalid type: string \"dir\", expected internally tagged enum Before"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"file","backup":1,"mode":1}}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"file","backup":"b","mode":"x"}}]})",
         "invalid type: string \"x\", expected u32"},
        {R"({"version":1,"components":[],"records":[5]})", "invalid type: integer `5`, expected struct Record"},
        {R"({"version":1,"components":[],"records":[["/p","dir","owned",{"kind":"dir"}]]})",
         "invalid length 4, expected struct Record with 6 elements"},
        {R"({"version":1,"components":[],"records":[{"path":"/p","kind":"dir","undo":"owned","before":{"kind":"dir"},"label":3}]})",
         "invalid type: integer `3`, expected a string"},
        {"[]", "invalid length 0, expected struct Manifest with 4 elements"},
        {"\"x\"", "invalid type: string \"x\", expected struct Manifest"},
        {"", ""},  // any parse error: checked below only for its frame
    };
    for (const auto& c : cases) {
        test::TempDir home;
        std::string path = home / "Library/Application Support/quiltmark/install-manifest.json";
        // Each case writes its own text into a fresh home at the manifest's path.
        put(path, c.text);
        auto m = install::io::load_manifest(home.path());
        // The empty text is a parse error whose wording is not pinned; only the frame of path,
        // "unreadable manifest (" and "); not touching anything" is checked.
        if (c.text.empty()) {
            ASSERT_FALSE(m);
            EXPECT_TRUE(m.error().starts_with(path + ": unreadable manifest (")) << m.error();
            EXPECT_TRUE(m.error().ends_with("); not touching anything")) << m.error();
            continue;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(m) << c.text << "\n" << m.error();
            continue;
        }
        ASSERT_FALSE(m) << c.text;
        // A refusal gives the manifest's path, then the reader's message in parentheses, then "not
        // touching anything".
        EXPECT_EQ(m.error(), path + ": unreadable manifest (" + c.error + "); not touching anything");
        auto r = install::io::read_manifest(home.path());
        ASSERT_FALSE(r);
        // read_manifest refuses with the very same message, so both entry points report a bad
        // manifest alike.
        EXPECT_EQ(r.error(), m.error());
    }
}

TEST(ManifestFile, AManifestThatCannotBeReadStopsEverything) {
    // A folder in the manifest's place exists but is no manifest: refused, not empty.
    test::TempDir home;
    std::string path = home / "Library/Application Support/quiltmark/install-manifest.json";
    // A folder at the manifest's path exists but cannot be read as a manifest.
    fs::create_directories(path);
    auto m = install::io::load_manifest(home.path());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(path + ": unreadable manifest (")) << m.error();
    // read_manifest also fails, rather than reporting that no manifest exists.
    EXPECT_FALSE(install::io::read_manifest(home.path()));

    // Saving over it fails and says why; the folder stays.
    EXPECT_FALSE(install::io::save_manifest(home.path(), Manifest{}));
    // The failed save leaves the folder in place.
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(ManifestFile, SaveFailsWhenTheFolderCannotBeMade) {
    test::TempDir home;
    // A file named Library blocks the folder the manifest needs, and the error carries the
    // system's "Not a directory" text.
    put(home / "Library", "a file where a folder belongs");
    auto s = install::io::save_manifest(home.path(), Manifest{});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("Not a directory"), std::string::npos) << s.error();
}

TEST(InstallWrite, GoesThroughTheNamedSiblingAndLeavesNothingBehind) {
    test::TempDir dir;
    std::string target = dir / "config";
    std::string tmp = dir / ".config.qm-install.tmp";
    // A temp file an interrupted run left behind is replaced.
    put(tmp, "stale");
    // A leftover temp file is overwritten, and the requested 0755 is applied exactly; the 07777
    // mask also shows that no setuid, setgid or sticky bit was added.
    ASSERT_TRUE(install::io::write_atomic(target, "new\n", 0755));
    EXPECT_EQ(slurp(target), "new\n");
    // After the rename, the temp name no longer exists.
    EXPECT_FALSE(fs::exists(tmp));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A link planted at the temp name is never written through.
    put(dir / "elsewhere", "keep");
    // A symlink at the temp name makes the write fail with an error naming the temp path. The
    // link's target and the old contents of config are both kept.
    fs::create_symlink(dir / "elsewhere", tmp);
    auto s = install::io::write_atomic(target, "other\n", 0644);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with(tmp + ": ")) << s.error();
    EXPECT_EQ(slurp(dir / "elsewhere"), "keep");
    EXPECT_EQ(slurp(target), "new\n");
    // The planted link is removed, so the next case starts without it.
    fs::remove(tmp);

    // A folder in the target's place: the rename fails, named by the target.
    fs::create_directories(dir / "busy/inside");
    s = install::io::write_atomic(dir / "busy", "x", 0644);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with(dir / "busy: ")) << s.error();
    // After a failed rename, the temp file is removed.
    EXPECT_FALSE(fs::exists(dir / ".busy.qm-install.tmp"));
}
