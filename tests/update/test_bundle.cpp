// Packages on disk: a good one replaces the bundle whole; a hostile or wrong
// one installs nothing, leaves the bundle byte-equal and nothing beside it.
// Also the manifest and the version order it is read by.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/resource.h>

#include "core/base/text.hpp"
#include "core/update/bundle.hpp"
#include "core/update/manifest.hpp"
#include "tests/update/fixtures.hpp"

// <resolv.h>, which httplib brings in, makes p_type a macro of its own.
#undef p_type

using namespace qm;
using test::Entry;

namespace {

// The first bytes of this machine's programs, and of ELF programs built for elsewhere.
std::string this_machines_program() { return test::read_file("/bin/true").substr(0, 4096); }
// Takes the first 4096 bytes of /bin/true and changes only e_machine. Byte 18 is the low byte of
// that field in a little-endian ELF header. An x86-64 host's header therefore becomes AArch64's,
// and any other host's becomes x86-64's. The magic, class and the rest stay valid, so only a check
// on the machine can refuse it.
std::string elf_for_other_machine() {
    std::string h = this_machines_program();
    h[18] = h[18] == '\x3e' ? '\xb7' : '\x3e';  // x86-64 and AArch64 trade places
    return h;
}
// The same header with only EI_CLASS, byte 4, changed. Magic and machine still match this host, so
// a program check that never reads the class would take it for a program that runs here.
std::string elf32() {
    std::string h = this_machines_program();
    h[4] = 1;  // ELFCLASS32
    return h;
}
// This machine's program with its loader entry (PT_INTERP) naming `loader`.
std::string elf_with_loader(const std::string& loader) {
    // Reads the whole of /bin/true as a 64-bit ELF and walks its program headers to the PT_INTERP
    // one. It writes `loader` over that segment's bytes, padded with NULs to the same p_filesz, so
    // no offset in the file moves. For example, with a 28-byte field, "/usr/bin/ldd" fills 12
    // bytes and 16 NULs follow.
    std::string p = test::read_file("/bin/true");
    // Copied out with memcpy, not cast in place, because a std::string's buffer gives no alignment
    // promise for Elf64 structs.
    Elf64_Ehdr eh;
    std::memcpy(&eh, p.data(), sizeof eh);
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, p.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        // Only the interpreter segment is rewritten; every other header is left as the system
        // built it.
        if (ph.p_type != PT_INTERP) continue;
        // The name must be strictly shorter than the field so at least one NUL still ends it; a
        // name as long as the field would leave the path unterminated.
        EXPECT_LT(loader.size(), ph.p_filesz) << loader;
        std::string field = loader;
        field.resize(ph.p_filesz, '\0');
        // A replacement of equal length keeps the file size and every later offset unchanged.
        return p.replace(ph.p_offset, ph.p_filesz, field);
    }
    // A program with no PT_INTERP, as a static one has, comes back unchanged with the failure
    // recorded, so the calling case would test the wrong thing.
    ADD_FAILURE() << "/bin/true names no loader";
    return p;
}
// The path need not exist, only fit inside /bin/true's interpreter field.
std::string elf_without_loader() { return elf_with_loader("/nonexistent/ld.so"); }
// A shared library of this machine, from wherever the system keeps it.
std::string shared_library() {
    // dlopen finds the library the way the dynamic loader would, and the RTLD_DI_LINKMAP query
    // gives the path it resolved in l_name. No library path has to be known here. On any failure
    // the result is an empty string, and a failure is recorded.
    void* lib = ::dlopen("libz.so.1", RTLD_LAZY);
    link_map* map = nullptr;
    if (!lib || ::dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        ADD_FAILURE() << "no libz.so.1 here";
        return "";
    }
    // Read before dlclose, while the handle still keeps the link map and its l_name in place.
    std::string bytes = test::read_file(map->l_name);
    ::dlclose(lib);
    return bytes;
}
// An Info.plist of that version padded to `size` bytes.
std::string plist_of_size(const std::string& version, size_t size) {
    // Pads with spaces after the closing tag, so the version still parses and only the size
    // differs. A `size` below the plist's own length would cut it short instead.
    std::string p = test::plist(version);
    p.resize(size, ' ');
    return p;
}

}  // namespace

// Starts from an installed 0.1.0 bundle with a file the package lacks. It installs a 0.2.0 package
// with framework-style link chains and a set-id file, then checks that the result is the package
// alone.
TEST(UpdateBundle, AGoodPackageReplacesTheBundleWhole) {
    test::TempDir apps{"qma"};
    auto bundle = test::make_bundle(apps.path(), "0.1.0");
    test::write_file(bundle + "/Contents/Resources/old-only", "gone after the update");
    auto entries = test::bundle_entries("0.2.0");
    entries.push_back({Entry::dir, "quiltmark.app/Contents/Frameworks/X.framework/Versions/A/", "", 0755});
    entries.push_back({Entry::link, "quiltmark.app/Contents/Frameworks/X.framework/Versions/Current", "A"});
    // Mode 04755 carries the set-user-id bit, which the install has to drop, leaving 0755.
    entries.push_back({Entry::file, "quiltmark.app/Contents/Resources/setuid", "x", 04755});
    // Through another link, climbing, and leading nowhere: all inside.
    entries.push_back({Entry::file, "quiltmark.app/Contents/Frameworks/X.framework/Versions/A/X", "lib"});
    // X reaches the file through two links: X to Versions/Current/X, and Current to A.
    entries.push_back({Entry::link, "quiltmark.app/Contents/Frameworks/X.framework/X", "Versions/Current/X"});
    // Climbs out of MacOS with "..", then goes through tool, which points at qm, so reading it
    // gives Resources/qm.
    entries.push_back({Entry::link, "quiltmark.app/Contents/MacOS/qm", "../Resources/tool"});
    // Versions/A has no Headers, so this link dangles; a dangling link that stays inside the
    // bundle is accepted.
    entries.push_back({Entry::link, "quiltmark.app/Contents/Frameworks/X.framework/Headers", "Versions/Current/Headers"});

    // Left by an install that was killed half-way; another bundle's is not ours.
    test::write_file(apps / ".quiltmark.app.update-Ab12Cd/quiltmark.app/Contents/Info.plist", "x");
    // A leftover named for another bundle must survive the cleanup; the final listing expects it
    // still there.
    test::write_file(apps / ".other.app.update-Ab12Cd/keep", "x");

    // The package bytes live in a memfd. The third argument is the announced version, which the
    // package's Info.plist has to match.
    auto r = update::replace_bundle(test::package(test::tar_gz(entries)).fd, bundle, "0.2.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*update::bundle_version(bundle), "0.2.0");
    EXPECT_EQ(test::read_file(bundle + "/Contents/MacOS/quiltmark"), "#!/bin/sh\necho 0.2.0\n");
    // read_symlink succeeding shows that a link from the package is installed as a link, not as a
    // copy of its target.
    EXPECT_EQ(std::filesystem::read_symlink(bundle + "/Contents/Resources/tool"), "qm");
    EXPECT_EQ(test::read_file(bundle + "/Contents/Frameworks/X.framework/X"), "lib");
    // The bytes of Resources/qm, reached through the chain qm, ../Resources/tool, qm.
    EXPECT_EQ(test::read_file(bundle + "/Contents/MacOS/qm"), "qm 0.2.0");
    EXPECT_FALSE(std::filesystem::exists(bundle + "/Contents/Resources/old-only"));
    struct stat st;
    ASSERT_EQ(::stat((bundle + "/Contents/MacOS/quiltmark").c_str(), &st), 0);
    // The program's executable bit from the package survives the install.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(::stat((bundle + "/Contents/Resources/setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bits from a package
    // Nothing of the package, the old bundle or the earlier attempt is left beside it.
    EXPECT_EQ(test::names_in(apps.path()), (std::vector<std::string>{".other.app.update-Ab12Cd", "quiltmark.app"}));
}

// Every package here is a good bundle plus one hostile part, or a bundle with one part wrong. Each
// must fail with an error that starts as given, and must leave the bundle and its parent folder
// exactly as they were.
TEST(UpdateBundle, WhatIsRefusedInstallsNothing) {
    // Appends the extra entries after a complete, well-formed bundle, so the extra part is the
    // only reason for a refusal.
    auto with = [](std::vector<Entry> extra, std::string version = "0.2.0") {
        auto e = test::bundle_entries(version);
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        // A prefix of the expected message; cases whose exact wording is not pinned give only its
        // start, such as "package: ".
        std::string error;
    };
    const Case cases[] = {
        {"absolute path", with({{Entry::file, "/tmp/qm-update-escape", "x"}}), "package entry /tmp/qm-update-escape: absolute path"},
        {"dot-dot", with({{Entry::file, "quiltmark.app/../escape", "x"}}), "package entry quiltmark.app/../escape: \"..\" in the path"},
        {"outside the bundle folder", with({{Entry::file, "other/file", "x"}}), "package entry other/file: outside quiltmark.app"},
        {"absolute link", with({{Entry::link, "quiltmark.app/Contents/l", "/etc/passwd"}}), "package entry quiltmark.app/Contents/l: link leading out"},
        {"link leading up and out", with({{Entry::link, "quiltmark.app/Contents/l", "../../escape"}}), "package entry quiltmark.app/Contents/l: link leading out"},
        {"link to the parent folder", with({{Entry::link, "quiltmark.app/up", ".."}}), "package entry quiltmark.app/up: link leading out"},
        {"write through a link", with({{Entry::link, "quiltmark.app/Contents/d", "MacOS"}, {Entry::file, "quiltmark.app/Contents/d/x", "x"}}), "package entry quiltmark.app/Contents/d/x:"},
        {"hard link", with({{Entry::hardlink, "quiltmark.app/Contents/h", "quiltmark.app/Contents/Info.plist"}}), "package entry quiltmark.app/Contents/h: hard link"},
        {"hard link leading out", with({{Entry::hardlink, "quiltmark.app/Contents/h", "/etc/passwd"}}), "package entry quiltmark.app/Contents/h: hard link"},
        {"fifo", with({{Entry::fifo, "quiltmark.app/Contents/p", ""}}), "package entry quiltmark.app/Contents/p: not a file, folder or link"},
        {"a file replaced by a link", with({{Entry::link, "quiltmark.app/Contents/Info.plist", "MacOS/quiltmark"}}), "package entry quiltmark.app/Contents/Info.plist: given twice"},
        // Each link's text stays inside; followed through the other, it leaves.
        {"a link out through another link",
         with({{Entry::link, "quiltmark.app/a/b/c/y", "../../.."}, {Entry::link, "quiltmark.app/a/b/c/x", "y/../../../etc/passwd"}}),
         "package entry quiltmark.app/a/b/c/x: link leading out of quiltmark.app"},
        {"the link given first",
         with({{Entry::link, "quiltmark.app/a/b/c/x", "y/../../../etc/passwd"}, {Entry::link, "quiltmark.app/a/b/c/y", "../../.."}}),
         "package entry quiltmark.app/a/b/c/x: link leading out of quiltmark.app"},
        {"a folder of the bundle pointing at the root",
         {{Entry::file, "quiltmark.app/Contents/Info.plist", test::plist("0.2.0")},
          {Entry::file, "quiltmark.app/Contents/MacOS/quiltmark", "#!/bin/sh\n", 0755},
          {Entry::link, "quiltmark.app/Contents/d/e/f/up", "../../.."},
          {Entry::link, "quiltmark.app/Contents/Resources", "d/e/f/up/../../../../../../../../../.."}},
         "package entry quiltmark.app/Contents/Resources: link leading out of quiltmark.app"},
        {"links in a loop", with({{Entry::link, "quiltmark.app/Contents/a", "b"}, {Entry::link, "quiltmark.app/Contents/b", "a"}}),
         "package entry quiltmark.app/Contents/"},
        {"a program for another system", test::with_program(test::macho_arm64()), "package: Contents/MacOS/quiltmark does not run on " + std::string(update::platform)},
        {"a program for another processor", test::with_program(elf_for_other_machine()), "package: Contents/MacOS/quiltmark does not run on"},
        {"a script for an interpreter not here", test::with_program("#!/nonexistent/sh\n"), "package: Contents/MacOS/quiltmark does not run on"},
        {"a script for a program env cannot find", test::with_program("#!/usr/bin/env no-such-interpreter\n"), "package: Contents/MacOS/quiltmark does not run on"},
        {"a script with a carriage return after its interpreter", test::with_program("#!/bin/sh\r\necho\r\n"), "package: Contents/MacOS/quiltmark does not run on"},
        {"a program whose loader is not here", test::with_program(elf_without_loader()), "package: Contents/MacOS/quiltmark does not run on"},
        {"an Info.plist past its cap",
         [] {
             // Index 2 is Info.plist in bundle_entries' order: bundle folder, Contents, then
             // Info.plist.
             auto e = test::bundle_entries("0.2.0");
             // One byte past the cap, so the refusal comes from the size, while a plist at exactly
             // the cap is accepted elsewhere.
             e[2].data = plist_of_size("0.2.0", update::max_info_bytes + 1);
             return e;
         }(),
         "package: "},
        {"another version inside", test::bundle_entries("0.1.5"), "package holds version 0.1.5, not the announced 0.2.0"},
        {"no program", {{Entry::file, "quiltmark.app/Contents/Info.plist", test::plist("0.2.0")}}, "package: no program Contents/MacOS/quiltmark"},
        {"no version", {{Entry::file, "quiltmark.app/Contents/MacOS/quiltmark", "x", 0755}}, "package: "},
    };
    // Each case gets a fresh bundle and parent folder, so a half-finished install from one case
    // cannot hide or cause a difference in the next.
    for (const auto& c : cases) {
        test::TempDir apps{"qma"};
        auto bundle = test::make_bundle(apps.path(), "0.1.0");
        auto before = test::snapshot(bundle);
        auto r = update::replace_bundle(test::package(test::tar_gz(c.entries)).fd, bundle, "0.2.0");
        ASSERT_FALSE(r) << c.what;
        // Compares only the first c.error.size() characters of the actual message.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
        EXPECT_EQ(test::snapshot(bundle), before) << c.what;
        // Only the bundle may be left in the parent: no staging folder, old copy or package
        // remains after a refusal.
        EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"}) << c.what;
    }
    // The absolute-path entry must not have been written anywhere on the system, not even outside
    // the temp folders.
    EXPECT_FALSE(std::filesystem::exists("/tmp/qm-update-escape"));
}

// One bundle serves every case here, since none of them may change it; the snapshot taken once is
// checked after each.
TEST(UpdateBundle, NotAPackageOrTooBig) {
    test::TempDir apps{"qma"};
    auto bundle = test::make_bundle(apps.path(), "0.1.0");
    auto before = test::snapshot(bundle);
    auto entries = test::bundle_entries("0.2.0");
    std::string good = test::tar_gz(entries);
    // The first half of a valid gzip stream, so it starts well and then ends in the middle.
    std::string truncated = good.substr(0, good.size() / 2);
    struct Case {
        const char* what;
        std::string package;
        // Limits given per case; {} keeps replace_bundle's defaults.
        update::UnpackLimits limits;
        const char* error;
    };
    const Case cases[] = {
        {"not an archive", "just some bytes", {}, "package: "},
        {"cut short", truncated, {}, "package"},
        {"empty", test::tar_gz({}), {}, "package: "},
        {"bigger than the cap", good, {.max_bytes = 100, .max_entries = 100}, "package: more than 100 bytes unpacked"},
        {"more entries than the cap", good, {.max_bytes = 1000, .max_entries = 3}, "package: more than 3 entries"},
    };
    for (const auto& c : cases) {
        auto r = update::replace_bundle(test::package(c.package).fd, bundle, "0.2.0", c.limits);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error) << c.what << ": " << r.error();
        EXPECT_EQ(test::snapshot(bundle), before) << c.what;
        EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"}) << c.what;
    }
}

// runs_here reads the head of a program from an fd and judges whether this system could run it. It
// checks ELF machine and class, the loader named by PT_INTERP, and #! lines, including
// /usr/bin/env, with and without -S.
TEST(UpdateBundle, WhatRunsHere) {
    struct Case {
        const char* what;
        std::string head;
        bool runs;
    };
    // QM_BUNDLE_DIR comes from the build and names the build tree's bundle.
    const Case cases[] = {
        {"this machine's program", this_machines_program(), true},
        {"this machine's program, whole", test::read_file("/bin/true"), true},
        {"the app's own program", test::read_file(QM_BUNDLE_DIR "/Contents/MacOS/quiltmark"), true},
        {"a static-pie program", test::read_file("/sbin/ldconfig"), true},
        {"a script for /bin/sh", "#!/bin/sh\necho\n", true},
        {"a script with blanks and an argument", "#! /bin/sh -e\n", true},
        {"a script for a program env finds on PATH", "#!/usr/bin/env sh\n", true},
        {"a script for env splitting its words", "#!/usr/bin/env -S sh -e\n", true},
        {"a script for bash found by env", "#!/usr/bin/env bash\n", true},
        {"a script that is one line", "#!/bin/sh", true},
        {"a script for an interpreter not here", "#!/nonexistent/sh\n", false},
        {"a script for a program env cannot find", "#!/usr/bin/env no-such-interpreter\n", false},
        {"a script for a program env -S cannot find", "#!/usr/bin/env -S no-such-interpreter -e\n", false},
        // The system keeps a carriage return as part of the interpreter's name.
        {"a script with a carriage return", "#!/bin/sh\r\n", false},
        {"a script for env with a carriage return", "#!/usr/bin/env sh\r\n", false},
        // ...and at the end of an argument, which the interpreter then refuses.
        {"a script with an argument and a carriage return", "#!/bin/sh -e\r\n", false},
        {"a script for env -S with a carriage return", "#!/usr/bin/env -S sh -e\r\n", false},
        {"a program whose loader is not here", elf_without_loader(), false},
        {"a program whose loader is a script", elf_with_loader("/usr/bin/ldd"), false},
        {"a program whose loader is a program, not a loader", elf_with_loader("/bin/true"), false},
        {"a shared library", shared_library(), false},
        {"a script naming no path", "#!sh\n", false},
        {"an empty script line", "#!\n", false},
        {"another system's program", test::macho_arm64(), false},
        {"another processor's program", elf_for_other_machine(), false},
        {"a 32-bit program", elf32(), false},
        {"cut short", this_machines_program().substr(0, 20), false},
        {"nothing", "", false},
        {"text", "hello", false},
    };
    // Each head goes into its own memfd, as a package's program would reach runs_here.
    for (const auto& c : cases) EXPECT_EQ(update::runs_here(test::package(c.head).fd), c.runs) << c.what;
    // And a package whose program is a real one of this machine installs.
    test::TempDir apps{"qma"};
    auto bundle = test::make_bundle(apps.path(), "0.1.0");
    // The whole of /bin/true as the program, so the full install path, not only runs_here, accepts
    // a real program of this machine.
    auto r = update::replace_bundle(test::package(test::tar_gz(test::with_program(test::read_file("/bin/true")))).fd, bundle, "0.2.0");
    ASSERT_TRUE(r) << r.error();
}

// Simulates a full disk by capping the size of any file this process writes. An install that hits
// the cap must fail with the system's reason and leave the bundle unchanged.
TEST(UpdateBundle, AFullDiskSaysWhy) {
    test::TempDir apps{"qma"};
    auto bundle = test::make_bundle(apps.path(), "0.1.0");
    auto before = test::snapshot(bundle);
    auto entries = test::bundle_entries("0.2.0");
    // 256 KiB of one byte, four times the 64 KiB cap below, so writing it has to fail part-way.
    entries.push_back({Entry::file, "quiltmark.app/Contents/Resources/big", std::string(256 * 1024, 'x')});
    // Built before the limit is lowered, so only the install's own writes meet it.
    auto pkg = test::package(test::tar_gz(entries));
    // No file may grow past 64 KiB: what a full disk does to a write, here.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the test
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = update::replace_bundle(pkg.fd, bundle, "0.2.0");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    // The whole message: the entry being written, the archive library's write error, and the
    // system's text for EFBIG.
    EXPECT_EQ(r.error(), "package entry quiltmark.app/Contents/Resources/big: Write failed: " + os_error(EFBIG));
    EXPECT_EQ(test::snapshot(bundle), before);
    EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"});
}

TEST(UpdateBundle, TheBundleOfAProgramAndItsVersion) {
    // A program path of the form <folder>.app/Contents/MacOS/<program> answers the .app folder.
    EXPECT_EQ(*update::bundle_of("/Applications/quiltmark.app/Contents/MacOS/quiltmark"), "/Applications/quiltmark.app");
    EXPECT_FALSE(update::bundle_of("/usr/bin/quiltmark"));
    // The right Contents/MacOS shape is not enough when the folder above it does not end in .app.
    EXPECT_FALSE(update::bundle_of("/opt/x/Contents/MacOS/quiltmark"));
    EXPECT_EQ(*update::plist_version(test::plist("1.2.3")), "1.2.3");
    // The key's value must be a <string>; an <integer> gives no version.
    EXPECT_FALSE(update::plist_version("<key>CFBundleShortVersionString</key><integer>1</integer>"));
    // An Info.plist is read up to its cap, and one past it is refused by its size.
    test::TempDir apps{"qma"};
    auto bundle = test::make_bundle(apps.path(), "0.1.0");
    // A plist of exactly max_info_bytes is read in full and its version found.
    test::write_file(bundle + "/Contents/Info.plist", plist_of_size("1.2.3", update::max_info_bytes));
    EXPECT_EQ(*update::bundle_version(bundle), "1.2.3");
    test::write_file(bundle + "/Contents/Info.plist", plist_of_size("1.2.3", update::max_info_bytes + 1));
    auto big = update::bundle_version(bundle);
    ASSERT_FALSE(big);
    // The message names the file and states the cap as 64 KiB.
    EXPECT_EQ(big.error(), bundle + "/Contents/Info.plist: larger than 64 KiB, too large for an Info.plist");
    // The build tree's bundle names the version the app runs as.
    auto built = update::bundle_version(QM_BUNDLE_DIR);
    ASSERT_TRUE(built) << built.error();
    // The build tree's bundle carries 0.1.0, the version the updater tests treat as running.
    EXPECT_EQ(*built, "0.1.0");
}

TEST(UpdateManifest, VersionsInOrder) {
    // compare_versions answers negative, zero or positive. Parts compare as numbers, so 0.9.9
    // comes before 0.10.0, and missing parts count as zero, so 1.0 equals 1.0.0.
    EXPECT_LT(update::compare_versions("0.1.0", "0.2.0"), 0);
    EXPECT_LT(update::compare_versions("0.9.9", "0.10.0"), 0);
    EXPECT_EQ(update::compare_versions("1.0", "1.0.0"), 0);
    EXPECT_GT(update::compare_versions("1.0.1", "1.0"), 0);
    // Refused: empty parts, prefixes, suffixes, blanks and signs, a five-part version and a
    // ten-digit number.
    for (const char* bad : {"", "1.", ".1", "v1.0", "1.0-beta", "1..0", "1.2.3.4.5", " 1.0", "+1.0", "1234567890"})
        EXPECT_FALSE(update::parse_version(bad)) << bad;
}

TEST(UpdateManifest, WhatTheManifestOffers) {
    // Builds a manifest offering `version` with a linux-x86_64 package at `url`, beside a macOS
    // package that must be ignored.
    auto manifest = [](const std::string& version, const std::string& url) {
        return R"({"version":")" + version + R"(","packages":{"linux-x86_64":{"url":")" + url +
               R"(","signature":"sig"},"macos-aarch64":{"url":"https://h/mac.tar.gz","signature":"m"}}})";
    };
    // read_manifest answers an error, no offer, or an offer for the given platform newer than the
    // running version.
    auto r = update::read_manifest(manifest("0.2.0", "https://h/u/quiltmark-0.2.0-linux-x86_64.tar.gz?x=1"), "linux-x86_64", "0.1.0");
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
    EXPECT_EQ((*r)->version, "0.2.0");
    EXPECT_EQ((*r)->url, "https://h/u/quiltmark-0.2.0-linux-x86_64.tar.gz?x=1");
    EXPECT_EQ((*r)->signature, "sig");
    // The file name is the URL's last path segment with the query dropped.
    EXPECT_EQ((*r)->file_name, "quiltmark-0.2.0-linux-x86_64.tar.gz");

    // Not newer: nothing on offer, whatever the rest says.
    for (const char* v : {"0.1.0", "0.0.9", "0.1"}) {
        auto none = update::read_manifest(manifest(v, "http://bad"), "linux-x86_64", "0.1.0");
        ASSERT_TRUE(none) << v << none.error();
        EXPECT_FALSE(*none) << v;
    }

    struct Case {
        std::string text;
        const char* platform;
        const char* error;
    };
    // Errors for JSON shape, version text, a missing platform, and the package address. That
    // address must be https, must end in a file name, and that file name must carry exactly the
    // platform; a bare or suffixed platform such as x86_64_v2 is refused.
    const Case cases[] = {
        {"not json", "linux-x86_64", "manifest: "},
        {"\"text\"", "linux-x86_64", "manifest: invalid type: string \"text\", expected struct Manifest"},
        {R"({"packages":{}})", "linux-x86_64", "manifest: missing field `version`"},
        {R"({"version":"0.2.0-rc1","packages":{}})", "linux-x86_64", "manifest: version \"0.2.0-rc1\" is not a version"},
        {R"({"version":2,"packages":{}})", "linux-x86_64", "manifest: invalid type: integer `2`, expected a string"},
        {R"({"version":"0.2.0"})", "linux-x86_64", "manifest: missing field `packages`"},
        {R"({"version":"0.2.0","packages":[]})", "linux-x86_64", "manifest: invalid type: sequence, expected a map"},
        {manifest("0.2.0", "https://h/x.tar.gz"), "linux-riscv", "manifest: version 0.2.0 has no package for linux-riscv"},
        {manifest("0.2.0", "http://h/x.tar.gz"), "linux-x86_64", "manifest: package address is not https: http://h/x.tar.gz"},
        {manifest("0.2.0", "https://h"), "linux-x86_64", "manifest: package address names no file: https://h"},
        {manifest("0.2.0", "https://h/dir/"), "linux-x86_64", "manifest: package address names no file"},
        {manifest("0.2.0", "https://h/quiltmark-0.2.0-macos-aarch64.tar.gz"), "linux-x86_64",
         "manifest: package quiltmark-0.2.0-macos-aarch64.tar.gz is not for linux-x86_64"},
        {manifest("0.2.0", "https://h/quiltmark-0.2.0.tar.gz"), "linux-x86_64",
         "manifest: package quiltmark-0.2.0.tar.gz is not for linux-x86_64"},
        {manifest("0.2.0", "https://h/quiltmark-0.2.0-linux-x86_64_v2.tar.gz"), "linux-x86_64",
         "manifest: package quiltmark-0.2.0-linux-x86_64_v2.tar.gz is not for linux-x86_64"},
        {R"({"version":"0.2.0","packages":{"linux-x86_64":{"url":"https://h/x"}}})", "linux-x86_64",
         "manifest: package linux-x86_64: missing field `signature`"},
    };
    for (const auto& c : cases) {
        auto e = update::read_manifest(c.text, c.platform, "0.1.0");
        ASSERT_FALSE(e) << c.text;
        // A prefix match again: only the start of each expected message is compared.
        EXPECT_EQ(e.error().substr(0, std::string(c.error).size()), c.error) << c.text << " -> " << e.error();
    }
}
