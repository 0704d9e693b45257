// labels: slow
// Banners through a notification server of the test's own on a private bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "companions/notify/notify.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "tests/notify/notify_env.hpp"

using namespace qm;

namespace {

// The installer's test banner. Title and subtitle come back joined into one summary, and the bare
// sound file name is looked up in the bundle's resources.
const std::vector<std::string> setup_banner{
    "--title", "quiltmark is set up", "--subtitle", "notifications", "--body",
    "Agent banners will look like this. Click one to jump to its pane.", "--group", "qm-setup", "--sound",
    "QmDone.aiff"};

// A notification daemon installed in a data folder where a standard session
// bus looks for services; it leaves a mark when started.
struct InstalledDaemon {
    // Holds the script, the service file under dbus-1/services, and the mark file that started()
    // checks.
    test::TempDir dir{"qmd"};
    test::ScopedEnv env;
    InstalledDaemon() {
        // The script's only effect is to touch `started`; mode 0755 lets it be executed.
        test::write_file(dir / "notifyd", "#!/bin/sh\ntouch '" + (dir / "started") + "'\n", 0755);
        // The service file names the notifications service and gives the script as Exec, so
        // anything that activates services from this data folder would run the script and leave
        // the mark.
        test::write_file(dir / "dbus-1/services/org.freedesktop.Notifications.service",
                         "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + (dir / "notifyd") + "\n");
        // This must happen before the bus is built, which the fixture ensures by declaring daemon
        // first.
        env.set("XDG_DATA_DIRS", dir.path());
    }
    // True only once something has run the script; RefusedPostsExitFour expects it to stay false.
    bool started() const { return std::filesystem::exists(dir / "started"); }
};

// Members are built in declaration order: daemon, home, bus_dir, then bus, which reads home and
// bus_dir, then server. They are destroyed in reverse, so the server goes before the bus.
struct Banners : ::testing::Test {
    InstalledDaemon daemon;   // before the bus starts
    test::TempDir home{"qmh"};
    test::TempDir bus_dir{"qmb"};
    test::SessionBus bus{home.path(), test::bare_bus_config(bus_dir.path())};
    // Optional so that start_server can replace the server, and so that RefusedPostsExitFour can
    // reset it to leave no service on the bus.
    std::optional<test::NotificationServer> server;

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty());
        // The capabilities the server advertises; BodyIsPlainTextForMarkupServers restarts it with
        // others.
        start_server({"body", "actions"});
    }
    void start_server(std::vector<std::string> caps) {
        // The old server is destroyed before the new one is built. posted() then holds only posts
        // made after the restart, as BodyIsPlainTextForMarkupServers relies on.
        server.reset();
        server.emplace(bus.address(), std::move(caps));
        // Called from SetUp, a fatal failure here makes gtest skip the test body; called from a
        // test body, it only returns from this helper.
        ASSERT_TRUE(server->ready());
    }
    proc::Output run(const std::vector<std::string>& args) {
        // HOME points at the temporary home, so the store, its lock and its records all land under
        // home.
        return test::notify_run(args, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", home.path()}});
    }
    // The folder holding the lock file and the .json records that the tests inspect, lock and
    // tamper with.
    std::string store() const { return home / "Library/Application Support/quiltmark/notify-banners"; }
};

// Another client on the bus that speaks as if it were the server.
struct Rogue {
    GDBusConnection* conn;
    // MESSAGE_BUS_CONNECTION makes this connection register on the bus as a separate client with
    // its own unique name.
    explicit Rogue(const std::string& address)
        : conn(g_dbus_connection_new_for_address_sync(
              address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)) {}
    ~Rogue() { g_object_unref(conn); }
    // Broadcast, or sent straight to one client, past the bus's match rules.
    void click(uint32_t id, const std::string& to = "") {
        // A null destination broadcasts the signal; a name sends it to that client alone. The
        // payload carries the banner id and the "default" action key that posts register.
        g_dbus_connection_emit_signal(conn, to.empty() ? nullptr : to.c_str(), "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        // Flushing puts the signal on the bus before the caller goes on to check the log.
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    }
};

}  // namespace

TEST_F(Banners, InstallerTestBannerIsPostedRecordedAndListed) {
    auto status = run({"--status"});
    EXPECT_EQ(status.code, 0);
    // Before any post, authorization is notDetermined and both counters are zero; the path is the
    // canonical bundle path.
    EXPECT_EQ(status.out, "bundle:  com.quiltmark.agentnotify\npath:    " +
                              std::filesystem::canonical(test::notify_bundle).string() +
                              "\nauth:    notDetermined\nalerts:  0  sound: 0\n");

    auto r = run(setup_banner);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].app_name, "Quiltmark Agents");
    EXPECT_EQ(posted[0].replaces, 0u);
    EXPECT_EQ(posted[0].summary, "quiltmark is set up — notifications");
    EXPECT_EQ(posted[0].body, "Agent banners will look like this. Click one to jump to its pane.");
    // A single "default" action with an empty label, which is the key that clicks send back.
    EXPECT_EQ(posted[0].actions, (std::vector<std::string>{"default", ""}));
    // The sound file is resolved to its canonical path inside the bundle's Contents/Resources.
    EXPECT_EQ(posted[0].hints["sound-file"],
              std::filesystem::canonical(test::notify_bundle + "/Contents/Resources/QmDone.aiff").string());

    EXPECT_EQ(run({"--delivered"}).out, "qm-setup\tquiltmark is set up\n");
    // The cut starts at the offset of "auth:" in the first output, which holds only while the
    // bundle and path lines keep their length between runs.
    EXPECT_EQ(run({"--status"}).out.substr(status.out.find("auth:")), "auth:    authorized\nalerts:  2  sound: 0\n");

    // The records are private: a 0700 folder of 0600 files.
    struct stat st;
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only .json files are checked; the lock and any other entries are skipped.
    for (auto& e : std::filesystem::directory_iterator(store())) {
        if (e.path().extension() != ".json") continue;
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
}

TEST_F(Banners, SameGroupReplacesAndWithdrawRemoves) {
    ASSERT_EQ(run({"--title", "API", "--body", "first", "--group", "qm-1"}).code, 0);
    ASSERT_EQ(run({"--title", "Web", "--body", "other", "--group", "qm-2"}).code, 0);
    ASSERT_EQ(run({"--title", "API", "--body", "second", "--group", "qm-1"}).code, 0);
    ASSERT_EQ(run({"--body", "no group"}).code, 0);
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 4u);
    // The third run shares qm-1 with the first, so it asks the server to replace the first's id
    // and is given that same id back.
    EXPECT_EQ(posted[2].replaces, posted[0].id);
    EXPECT_EQ(posted[2].id, posted[0].id);
    // The replaced banner counts once, so four posts leave three shown.
    EXPECT_EQ(server->shown().size(), 3u);

    // The listing follows each record's latest post: qm-2 (second run), qm-1 (reposted third),
    // then the ungrouped one (fourth).
    auto lines = split_lines(run({"--delivered"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "qm-2\tWeb");
    EXPECT_EQ(lines[1], "qm-1\tAPI");
    // A banner without a group has a fresh identifier of its own.
    EXPECT_TRUE(lines[2].ends_with("\tquiltmark")) << lines[2];
    // The ungrouped banner's identifier before the tab is 36 characters long, and its title is
    // "quiltmark" since no --title was given.
    EXPECT_EQ(lines[2].find('\t'), 36u);

    auto w = run({"--withdraw", "qm-1"});
    EXPECT_EQ(w.code, 0);
    // Withdrawing a group closes the server id that the group's banner was given.
    EXPECT_EQ(server->closed(), std::vector<uint32_t>{posted[0].id});
    EXPECT_EQ(split_lines(run({"--delivered"}).out).size(), 2u);
    // A word beginning with "--" is no identifier: everything goes.
    EXPECT_EQ(run({"--withdraw", "--all"}).code, 0);
    // --all closed every remaining banner, leaving nothing shown.
    EXPECT_TRUE(server->shown().empty());
    EXPECT_EQ(run({"--delivered"}).out, "");
}

// Another process holding the store's lock (a stuck run, a user's flock):
// posting and withdrawing each wait a while, then give up with the reason,
// rather than hanging past every timer of the run.
TEST_F(Banners, AHeldStoreLockIsWaitedForABoundedTimeThenReported) {
    // A banner qm-a is recorded before the lock is taken, so the withdraw below has something to
    // remove.
    ASSERT_EQ(run({"--title", "A", "--group", "qm-a"}).code, 0);
    // Like run, but with a 60 s limit so that a hang shows up as timed_out instead of stalling the
    // test. If the process cannot run at all, an empty Output is returned.
    auto bounded = [&](const std::vector<std::string>& args) {
        auto c = proc::cmd(test::notify_path, args);
        c.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", home.path()}};
        c.timeout = std::chrono::seconds(60);
        auto r = proc::run(c);
        EXPECT_TRUE(r);
        return r ? *r : proc::Output{};
    };
    {
        // The lock is taken by this test process, without waiting, and is held until the end of
        // this block.
        auto held = files::Lock::take(store() + "/lock", files::lock_try);
        ASSERT_TRUE(held && held->held);
        proc::Output post, withdraw;
        // The withdraw waits on its own thread while the post waits here, so both sit on the held
        // lock at the same time.
        std::thread t([&] { withdraw = bounded({"--withdraw", "qm-a"}); });
        post = bounded({"--title", "Stuck", "--message", "m"});
        t.join();
        // Both give up with exit 4 and the same message naming the lock file and the 5 s wait.
        for (const auto* r : {&post, &withdraw}) {
            EXPECT_FALSE(r->timed_out);
            EXPECT_EQ(r->code, 4);
            EXPECT_EQ(r->err, "QuiltmarkNotify: " + store() + "/lock: another process holds it; gave up after 5 s\n");
        }
        // While the lock was held, the server saw only the first post and closed nothing, and the
        // record is unchanged.
        EXPECT_EQ(server->posted().size(), 1u);
        EXPECT_TRUE(server->closed().empty());
        EXPECT_EQ(run({"--delivered"}).out, "qm-a\tA\n");
    }
    // Let go, both go through.
    EXPECT_EQ(run({"--title", "Stuck", "--message", "m"}).code, 0);
    // held has gone out of scope, so the lock is free and the withdraw closes qm-a's id.
    EXPECT_EQ(run({"--withdraw", "qm-a"}).code, 0);
    EXPECT_EQ(server->closed(), std::vector<uint32_t>{server->posted()[0].id});
}

TEST_F(Banners, ClickRunsTheCommandOfItsBannerOnce) {
    std::string log = home / "clicks";
    // Each banner's command appends its letter to log, so the file's contents show which clicks
    // ran.
    ASSERT_EQ(run({"--title", "A", "--group", "qm-a", "--activate", "echo A >> '" + log + "'"}).code, 0);
    ASSERT_EQ(run({"--title", "B", "--group", "qm-b", "--activate", "echo B >> '" + log + "'"}).code, 0);
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 2u);

    // A run without banner text handles the clicks that arrive while it waits.
    proc::Output listener;
    // A run with no banner text waits for clicks instead of posting.
    std::thread t([&] { listener = run({}); });
    Rogue rogue(bus.address());
    // The lambda is retried until the log exists. Each round sends a broadcast for A, a click for
    // A sent directly to the name the server last heard from, and the server's own click for B.
    bool clicked = test::eventually([&] {
        // Anyone may send the signal; only the service's owner is believed.
        rogue.click(posted[0].id);
        if (std::string listener_name = server->last_caller(); !listener_name.empty())
            rogue.click(posted[0].id, listener_name);
        server->click(posted[1].id);
        return std::filesystem::exists(log);
    });
    // B is dismissed before the listener thread is joined.
    server->dismiss(posted[1].id);
    t.join();
    ASSERT_TRUE(clicked);
    EXPECT_EQ(listener.code, 0);
    // Only "B\n": the rogue clicks for A ran nothing, and B's command ran once despite the
    // repeated clicks.
    EXPECT_EQ(test::read_file(log), "B\n");
    // The clicked banner has left the delivered list; the other stays.
    EXPECT_EQ(run({"--delivered"}).out, "qm-a\tA\n");
}

TEST_F(Banners, NoBannerTextPostsNothing) {
    // The trailing --title has no value, and --group and --sound alone are not banner text, so the
    // run exits 0 without posting.
    auto r = run({"--group", "qm-1", "--sound", "QmDone", "--title"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(server->posted().empty());
}

TEST_F(Banners, BodyIsPlainTextForMarkupServers) {
    const std::string body = "<b>fix</b> & ship <a href='x'>now</a>";
    // This post goes to the first server; restarting drops it from posted(), so only the markup
    // server's post is checked.
    ASSERT_EQ(run({"--title", "<i>T</i>", "--body", body}).code, 0);
    start_server({"body", "body-markup", "sound"});
    ASSERT_EQ(run({"--title", "<i>T</i>", "--body", body, "--sound", "default"}).code, 0);
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].summary, "<i>T</i>");
    // The summary passes through unchanged, while the body's markup characters are escaped as
    // entities.
    EXPECT_EQ(posted[0].body, "&lt;b&gt;fix&lt;/b&gt; &amp; ship &lt;a href=&apos;x&apos;&gt;now&lt;/a&gt;");
    // With the sound capability advertised, --sound default becomes the sound-name hint.
    EXPECT_EQ(posted[0].hints["sound-name"], "message-new-instant");
    // The cut point is found in a second status run and applied to the output of a third.
    EXPECT_EQ(run({"--status"}).out.substr(run({"--status"}).out.find("alerts:")), "alerts:  2  sound: 2\n");
}

TEST_F(Banners, RefusedPostsExitFour) {
    server->refuse(true);
    auto r = run({"--title", "T"});
    // A refused post exits 4 without any message and leaves no record behind.
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"--delivered"}).out, "");

    // No service on the bus: the permission is denied, the post tried anyway.
    // The notification daemon installed on this machine is not started.
    server.reset();
    // The server was reset just before this run, so no notification service is on the bus.
    r = run({"--title", "T"});
    EXPECT_FALSE(daemon.started());
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.err.starts_with("QuiltmarkNotify: authorization not granted (")) << r.err;
    EXPECT_TRUE(r.err.ends_with(") — posting anyway\n")) << r.err;
    auto status = run({"--status"}).out;
    // With no service, authorization reads denied and both counters read 1.
    EXPECT_TRUE(status.ends_with("auth:    denied\nalerts:  1  sound: 1\n")) << status;
}

TEST_F(Banners, HelpAndTextsThatAreNotUtf8) {
    auto r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, notify::usage);
    EXPECT_TRUE(r.out.starts_with("usage: QuiltmarkNotify ")) << r.out;
    // Anywhere on the line.
    r = run({"--title", "x", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, notify::usage);

    // One invalid value each for --title, --body and --sound.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--title", "caf\xe9"}, {"--title", "T", "--body", "\xff"}, {"--title", "T", "--sound", "Qm\xc3"}}) {
        r = run(args);
        EXPECT_EQ(r.code, notify::exit_usage) << debug_list(args);
        EXPECT_TRUE(r.err.starts_with("QuiltmarkNotify: the value of --")) << r.err;
        EXPECT_TRUE(r.err.ends_with(" is not UTF-8 text\n")) << r.err;
    }
    // None of the runs above posted anything, the help runs included.
    EXPECT_TRUE(server->posted().empty());
}

TEST_F(Banners, ARelativeSoundPathIsTakenInTheWorkingFolder) {
    // Only the first bytes of a RIFF file; resolving the path needs only a regular file.
    test::write_file(home / "sounds/ping.wav", "RIFF");
    auto c = proc::cmd(test::notify_path, {"--title", "T", "--sound", "sounds/ping.wav"});
    c.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", home.path()}};
    c.cwd = home.path();
    auto r = proc::run(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0) << r->err;
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 1u);
    // The relative path was joined to the working folder set through c.cwd and sent as an absolute
    // sound-file hint.
    EXPECT_EQ(posted[0].hints["sound-file"], home / "sounds/ping.wav");
}

TEST_F(Banners, ClicksRunOnlyRecordsOfThisUsersOwnStore) {
    // Each way of planting a record: a click on its banner runs nothing.
    struct Case {
        const char* what;
        std::function<void()> plant, undo;
    };
    std::string shared = home / "shared";
    // Answers the first .json record in the store, or an empty string when there is none.
    auto record = [&] {
        for (auto& e : std::filesystem::directory_iterator(store()))
            if (e.path().extension() == ".json") return e.path().string();
        return std::string();
    };
    const Case cases[] = {
        {"the store a link to a folder open to all",
         [&] {
             // The store is moved to a world-writable folder, and a symlink to it is left at the
             // store's path.
             std::filesystem::rename(store(), shared);
             ::chmod(shared.c_str(), 0777);
             std::filesystem::create_symlink(shared, store());
         },
         [&] {
             std::filesystem::remove(store());
             std::filesystem::rename(shared, store());
         }},
        {"a record of another user in a store once open to all",
         [&] {
             ::chmod(store().c_str(), 0777);
             // The record is handed to another uid and gid, in a store made writable by all.
             ASSERT_EQ(::chown(record().c_str(), 65534, 65534), 0);
         },
         [&] { std::filesystem::remove(record()); }},
    };
    // The cases are built first, but none run unless the test has root.
    if (::getuid() != 0) GTEST_SKIP() << "planting another user's record needs root";
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own log, so a command run in one case cannot satisfy another's check.
        std::string log = home / ("clicked-" + std::to_string(++n));
        ASSERT_EQ(run({"--title", "A", "--group", "qm-a", "--activate", "echo A >> '" + log + "'"}).code, 0);
        // The server id of the banner just posted, for the clicks below.
        uint32_t id = server->posted().back().id;
        c.plant();
        // Neither listed nor run while it waits for clicks.
        EXPECT_EQ(run({"--delivered"}).out, "") << c.what;
        // The listener thread sets `over` once its run returns; until then the server clicks the
        // banner every 20 ms.
        std::atomic<bool> over{false};
        proc::Output listener;
        std::thread t([&] {
            listener = run({});
            over = true;
        });
        while (!over) {
            server->click(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        t.join();
        EXPECT_EQ(listener.code, 0) << c.what;
        // No log means no click ran the planted record's command.
        EXPECT_FALSE(std::filesystem::exists(log)) << c.what;
        // The store is put back so the next case posts into a normal store.
        c.undo();
    }
}
