// labels: unit threads
// The app's update task against a loopback update host: one install and no
// further check, nothing newer, failed cycles as log lines, and every
// rejected package leaving the bundle byte-equal. Also the restart and the
// updater this build ships.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "app/updater.hpp"
#include "core/base/json.hpp"
#include "tests/update/fixtures.hpp"

using namespace qm;

namespace {

// Built on the first call and never deleted, so every test's server and every config's ca_file use
// the same certificate for the whole run.
const test::Certificate& certificate() {
    static const test::Certificate* c = new test::Certificate;
    return *c;
}

// The task writes through this same FILE*, so the buffer is flushed and the position rewound
// before reading. Then 4096-byte chunks are appended until fread returns 0. Each call returns the
// whole log from its start, not just what was added since the last call.
std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// Members are built in declaration order. The bundle at 0.1.0 needs apps, and the signature needs
// key and package. Moving a line above one it reads would sign or build from an unconstructed
// member. start() serves package, file, manifest_version and signature from these fields, so a
// test changes what the host sends by assigning to them.
struct UpdateTask : ::testing::Test {
    test::TempDir apps{"qma"};
    std::string bundle = test::make_bundle(apps.path(), "0.1.0");
    test::SigningKey key;
    test::HttpsServer server{certificate()};
    // The package name the manifest lists and the path the package route is registered under, e.g.
    // quiltmark-0.2.0-<platform>.tar.gz.
    std::string file = "quiltmark-0.2.0-" + std::string(update::platform) + ".tar.gz";
    std::string manifest_version = "0.2.0";
    std::string package = test::tar_gz(test::bundle_entries("0.2.0"));
    std::string signature = key.sign(package, trusted("0.2.0"));
    // Every log line from the task lands here. The destructor closes it, and read_all reads it
    // back.
    std::FILE* log = std::tmpfile();

    ~UpdateTask() override { std::fclose(log); }

    // Builds the tab-separated trusted comment that a signature carries: timestamp, file, then
    // version. With no name the file defaults to this platform's package for that version, so
    // trusted("0.2.0") gives
    // "timestamp:1700000000\tfile:quiltmark-0.2.0-<platform>.tar.gz\tversion:0.2.0".
    static std::string trusted(const std::string& version, const std::string& name = {}) {
        return "timestamp:1700000000\tfile:" +
               (name.empty() ? "quiltmark-" + version + "-" + update::platform + ".tar.gz" : name) +
               "\tversion:" + version;
    }

    // Serves whatever the fields hold at the time of the request.
    void start() {
        // The manifest is assembled per request. manifest_version is spliced in raw, so a test can
        // put JSON escapes into it, while the signature goes through json::dump. The package URL
        // is built from file as it stands at request time.
        server.routes().Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version":")" + manifest_version + R"(","packages":{")" + update::platform +
                                R"(":{"url":")" + server.url("/pkg/" + file) + R"(","signature":)" +
                                json::dump(signature) + "}}}",
                            "application/json");
        });
        // This route's path is fixed from file when start() runs. Changing file afterwards makes
        // the manifest name a path nothing serves, which is how the failed-cycle test gets a 404.
        server.routes().Get("/pkg/" + file, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package, "application/gzip");
        });
        server.start();
    }
    // The current version 0.1.0 matches the bundle make_bundle created. The CA file is the shared
    // certificate, so the client accepts the loopback host's TLS.
    update::Config config() {
        update::Config c;
        c.host = server.host();
        c.public_key = key.setting();
        c.current_version = "0.1.0";
        c.bundle = bundle;
        c.ca_file = certificate().cert;
        return c;
    }
    // A task whose waits end it after `waits` of them.
    updater::Task task(int waits, int& waited, std::vector<std::string>& installed) {
        updater::Task t;
        t.updater = [this] { return update::make_updater(config()); };
        t.installed = [&installed](const std::string& v) { installed.push_back(v); };
        t.wait = [waits, &waited] { return ++waited <= waits; };
        t.log = log;
        return t;
    }
};

}  // namespace

TEST_F(UpdateTask, InstallsOnceThenChecksNoMore) {
    start();
    int waited = 0;
    std::vector<std::string> installed;
    updater::run(task(5, waited, installed));
    EXPECT_EQ(installed, std::vector<std::string>{"0.2.0"});
    // A waited of 0 means the task ended right after the install, without calling wait even once.
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(server.hits("/updates/latest.json"), 1);
    EXPECT_EQ(*update::bundle_version(bundle), "0.2.0");
    EXPECT_EQ(read_all(log), "");
    EXPECT_EQ(updater::dialog_message(installed[0]),
              "quiltmark 0.2.0 is installed. Restart the dashboard to use it? Your panes keep running.");
}

// The host offers the installed version, so nothing is newer. With two waits that return true, the
// manifest is read three times: once at start and once after each wait.
TEST_F(UpdateTask, NothingNewerIsSilentAndChecksAfterEachWait) {
    manifest_version = "0.1.0";
    start();
    int waited = 0;
    std::vector<std::string> installed;
    updater::run(task(2, waited, installed));
    EXPECT_TRUE(installed.empty());
    EXPECT_EQ(server.hits("/updates/latest.json"), 3);
    EXPECT_EQ(server.hits("/pkg/" + file), 0);
    EXPECT_EQ(read_all(log), "");
}

// file is changed after start(), so the manifest names a path with no route and the download gets
// a 404. The new signature covers the new name, so the failure is the fetch, not the signature.
// The second factory call fails and stops the server, so the third cycle cannot connect.
TEST_F(UpdateTask, EachFailedCycleIsOneLogLine) {
    start();
    file = "gone-" + std::string(update::platform) + ".tar.gz";  // from now on the manifest names a package the host does not have
    signature = key.sign(package, trusted("0.2.0", file));
    int waited = 0, calls = 0;
    std::vector<std::string> installed;
    auto t = task(2, waited, installed);
    auto make = t.updater;
    // Wraps the original factory, copied into make, so each cycle still builds a real updater
    // except the second.
    t.updater = [&, make]() -> Result<update::Updater> {
        if (++calls == 2) {
            server.stop();  // unreachable from the third cycle on
            return fail("updater: no update host configured");
        }
        return make();
    };
    updater::run(t);
    auto lines = read_all(log);
    // The third line ends in the connection error text, so only its start is compared. The three
    // newlines counted below show that each of the three cycles wrote exactly one line.
    EXPECT_TRUE(lines.starts_with("quiltmark updater: Download request failed with status: 404\n"
                                  "quiltmark updater: updater: no update host configured\n"
                                  "quiltmark updater: https://" + server.host() + "/updates/latest.json: "))
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    EXPECT_EQ(waited, 3);
    EXPECT_TRUE(installed.empty());
    EXPECT_EQ(*update::bundle_version(bundle), "0.1.0");
}

TEST_F(UpdateTask, LogLinesEscapeWhatTheHostSends) {
    // JSON escapes: the manifest's version holds a line break and a terminal code.
    manifest_version = R"(9\nquiltmark updater: installed 9.0.0\u001b[2J)";
    start();
    int waited = 0;
    std::vector<std::string> installed;
    updater::run(task(0, waited, installed));
    EXPECT_EQ(read_all(log),
              "quiltmark updater: manifest: version \"9\\nquiltmark updater: installed 9.0.0\\u{1b}[2J\" is not a version\n");
}

TEST_F(UpdateTask, AnInterruptedSwapIsPutBackAtTheNextStart) {
    // Killed between moving the bundle aside and moving the new one in.
    auto before = test::snapshot(bundle);
    // The staging folder holds the new bundle and, once moved there, the old one under old. This
    // is the layout a swap leaves when killed midway.
    std::string staging = apps / ".quiltmark.app.update-Xy12Zw";
    test::write_file(staging + "/quiltmark.app/Contents/Info.plist", test::plist("0.2.0"));
    ASSERT_EQ(::rename(bundle.c_str(), (staging + "/old").c_str()), 0);
    // The host offers nothing newer, so the only log line is the restore. With one wait the
    // manifest is read twice. The bundle must match its snapshot byte for byte, and the staging
    // folder must be gone.
    manifest_version = "0.1.0";
    start();
    int waited = 0;
    std::vector<std::string> installed;
    updater::run(task(1, waited, installed));
    EXPECT_EQ(read_all(log), "quiltmark updater: an update was interrupted: " + bundle + " was put back from " + staging + "/old\n");
    EXPECT_EQ(test::snapshot(bundle), before);
    EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"});
    EXPECT_EQ(server.hits("/updates/latest.json"), 2);
}

// Drives cycle() directly on one updater. Each case swaps the served package and signature, then
// must fail with its error prefix. The bundle must stay byte-equal, and apps must still hold only
// quiltmark.app.
TEST_F(UpdateTask, RejectedPackagesInstallNothing) {
    start();
    auto u = update::make_updater(config());
    ASSERT_TRUE(u) << u.error();
    test::SigningKey other;
    std::string old_package = test::tar_gz(test::bundle_entries("0.1.5"));
    std::string flipped = package;
    // Toggles bit 0x20 of the middle byte of the compressed package. The signature below is still
    // made over the unflipped bytes.
    flipped[flipped.size() / 2] ^= 0x20;
    std::string edited = key.sign(package, trusted("0.2.0"));
    // The signature is valid, then the trusted comment inside it is altered: 20 is the length of
    // "timestamp:1700000000", whose last digit becomes 1.
    edited.replace(edited.find("timestamp:1700000000"), 20, "timestamp:1700000001");
    auto hostile = test::bundle_entries("0.2.0");
    // From Contents/Resources, four levels up reaches past quiltmark.app, out of the archive.
    hostile.push_back({test::Entry::link, "quiltmark.app/Contents/Resources/out", "../../../.."});
    auto through = test::bundle_entries("0.2.0");
    // Neither link alone climbs out as written. y, in a/b/c, goes up three levels to quiltmark.app
    // itself. x follows y to quiltmark.app and then goes up three more levels to reach etc/passwd.
    // So x only leads out once y is followed, which is why the error names x.
    through.push_back({test::Entry::link, "quiltmark.app/a/b/c/y", "../../.."});
    through.push_back({test::Entry::link, "quiltmark.app/a/b/c/x", "y/../../../etc/passwd"});
    // A program built for another system, under this platform's name and key.
    auto foreign = test::with_program(test::macho_arm64());

    struct Case {
        const char* what;
        std::string package;
        std::string signature;
        const char* error;
    };
    const std::string tc = trusted("0.2.0");
    // Each entry pairs a served package and signature with the start of the expected error. Some
    // fail on the signature, some on the trusted comment naming another version or file, and some
    // only after unpacking: a validly signed 0.1.5 bundle announced as 0.2.0, a link out, or a
    // program that does not run here.
    const Case cases[] = {
        {"a flipped byte", flipped, key.sign(package, tc), "signature: the package does not match its signature"},
        {"a flipped byte, legacy signature", flipped, key.sign(package, tc, false),
         "signature: the package does not match its signature"},
        {"another key", package, other.sign(package, tc), "signature: made with key"},
        {"an edited trusted comment", package, edited, "signature: the trusted comment does not match its signature"},
        {"an older signed package passed off as new", old_package, key.sign(old_package, trusted("0.1.5")),
         "signature: the trusted comment"},
        {"a comment naming another version", package, key.sign(package, trusted("0.3.0", file)),
         "signature: the trusted comment"},
        {"a comment naming another file", package, key.sign(package, trusted("0.2.0", "other.tar.gz")),
         "signature: the trusted comment"},
        {"an older bundle signed as the new version", old_package, key.sign(old_package, tc),
         "package holds version 0.1.5, not the announced 0.2.0"},
        {"a hostile archive, validly signed", test::tar_gz(hostile), key.sign(test::tar_gz(hostile), tc),
         "package entry quiltmark.app/Contents/Resources/out: link leading out"},
        {"a link out through another link, validly signed", test::tar_gz(through), key.sign(test::tar_gz(through), tc),
         "package entry quiltmark.app/a/b/c/x: link leading out"},
        {"a program that does not run here, validly signed", test::tar_gz(foreign), key.sign(test::tar_gz(foreign), tc),
         "package: Contents/MacOS/quiltmark does not run on"},
    };
    auto before = test::snapshot(bundle);
    for (const auto& c : cases) {
        package = c.package;
        signature = c.signature;
        auto r = updater::cycle(*u);
        ASSERT_FALSE(r) << c.what;
        // Only a prefix is compared, so cases like "signature: made with key" need not spell out
        // the rest.
        EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error) << c.what << ": " << r.error();
        EXPECT_EQ(test::snapshot(bundle), before) << c.what;
        EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"}) << c.what;
    }

    // A package for another platform, signed and listed under this one's key,
    // is refused before it is fetched.
    int fetched = server.hits("/pkg/" + file);
    // fetched, taken just before this, holds the package hits so far. The manifest now lists,
    // under this platform, a file whose name is for another platform. It is refused by name, so
    // its path is never requested.
    file = "quiltmark-0.2.0-macos-aarch64.tar.gz";
    signature = key.sign(package, trusted("0.2.0", file));
    auto mac = updater::cycle(*u);
    ASSERT_FALSE(mac);
    EXPECT_EQ(mac.error(), "manifest: package quiltmark-0.2.0-macos-aarch64.tar.gz is not for " + std::string(update::platform));
    EXPECT_EQ(server.hits("/pkg/" + file), 0);
    EXPECT_EQ(test::snapshot(bundle), before);

    // A downgrade on offer is no update at all: nothing is fetched.
    manifest_version = "0.0.9";
    // An offer of 0.0.9 against the installed 0.1.0 succeeds with false: no update. The package
    // count under the original name is unchanged, checked by its explicit name because file now
    // holds the macOS name.
    auto r = updater::cycle(*u);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(server.hits("/pkg/quiltmark-0.2.0-" + std::string(update::platform) + ".tar.gz"), fetched);
    // Nor is an install of one reached by any other road.
    auto older = update::install(*u, update::Update{"0.0.9", "", "", file}, test::package(test::tar_gz(test::bundle_entries("0.0.9"))).fd);
    ASSERT_FALSE(older);
    // Calling install directly with an older version and a real package fd is refused by the
    // version check, and the bundle is untouched.
    EXPECT_EQ(older.error(), "version 0.0.9 is not newer than 0.1.0");
    EXPECT_EQ(test::snapshot(bundle), before);
}

// reexec runs in a forked child, so the exec replaces the child and not the test process. The
// script writes "restarted $#": 0 shows no arguments were passed. If reexec returns, the child
// leaves through _exit(3), skipping atexit handlers and stdio flushes, so the parent sees a
// nonzero status.
TEST(UpdateRestart, ReexecutesTheInstalledProgram) {
    test::TempDir dir{"qmr"};
    std::string program = dir / "quiltmark";
    test::write_file(program, "#!/bin/sh\necho \"restarted $#\" > '" + dir.path() + "/ran'\n", 0755);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)updater::reexec(program);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(dir / "ran"), "restarted 0\n");

    auto r = updater::reexec(dir / "missing");
    ASSERT_FALSE(r);
    // A missing program fails without forking and the error carries the system's text and errno
    // value.
    EXPECT_EQ(r.error(), "could not restart " + (dir / "missing") + ": No such file or directory (os error 2)");
}

// Clearing the host variable first makes shipped() use the build's own host. The bundle is taken
// from the program path inside QM_BUNDLE_DIR. A path outside any bundle, or no path at all, fails.
// Setting the variable moves the manifest URL to that host, but the signing key stays the build's.
TEST(UpdateShipped, TheBuildsUpdaterReadsItsSettings) {
    test::ScopedEnv env;
    env.unset(updater::host_variable);
    auto u = updater::shipped(std::string(QM_BUNDLE_DIR) + "/Contents/MacOS/quiltmark");
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->config.bundle, QM_BUNDLE_DIR);
    EXPECT_EQ(u->config.current_version, "0.1.0");
    EXPECT_TRUE(u->config.ca_file.empty());  // the system's roots
    EXPECT_EQ(u->manifest_url.rfind("https://", 0), 0u);
    EXPECT_TRUE(u->manifest_url.ends_with("/updates/latest.json"));

    auto outside = updater::shipped(std::string("/usr/bin/quiltmark"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "updater: /usr/bin/quiltmark is not inside an application bundle");
    EXPECT_FALSE(updater::shipped(std::nullopt));

    env.set(updater::host_variable, "127.0.0.1:9");
    auto moved = updater::shipped(std::string(QM_BUNDLE_DIR) + "/Contents/MacOS/quiltmark");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->manifest_url, "https://127.0.0.1:9/updates/latest.json");
    EXPECT_EQ(moved->key.key, u->key.key);
}
