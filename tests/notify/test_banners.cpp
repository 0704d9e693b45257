// labels: slow
// Banners through a notification server of the test's own on a private bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/base/text.hpp"
#include "tests/notify/notify_env.hpp"

using namespace qm;

namespace {

const std::vector<std::string> setup_banner{
    "--title", "quiltmark is set up", "--subtitle", "notifications", "--body",
    "Agent banners will look like this. Click one to jump to its pane.", "--group", "qm-setup", "--sound",
    "QmDone.aiff"};

struct Banners : ::testing::Test {
    test::TempDir home{"qmh"};
    test::SessionBus bus{home.path()};
    std::optional<test::NotificationServer> server;

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty());
        start_server({"body", "actions"});
    }
    void start_server(std::vector<std::string> caps) {
        server.reset();
        server.emplace(bus.address(), std::move(caps));
        ASSERT_TRUE(server->ready());
    }
    proc::Output run(const std::vector<std::string>& args) {
        return test::notify_run(args, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", home.path()}});
    }
    std::string store() const { return home / "Library/Application Support/quiltmark/notify-banners"; }
};

// Another client on the bus that speaks as if it were the server.
struct Rogue {
    GDBusConnection* conn;
    explicit Rogue(const std::string& address)
        : conn(g_dbus_connection_new_for_address_sync(
              address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)) {}
    ~Rogue() { g_object_unref(conn); }
    // Broadcast, or sent straight to one client, past the bus's match rules.
    void click(uint32_t id, const std::string& to = "") {
        g_dbus_connection_emit_signal(conn, to.empty() ? nullptr : to.c_str(), "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    }
};

}  // namespace

TEST_F(Banners, InstallerTestBannerIsPostedRecordedAndListed) {
    auto status = run({"--status"});
    EXPECT_EQ(status.code, 0);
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
    EXPECT_EQ(posted[0].actions, (std::vector<std::string>{"default", ""}));
    EXPECT_EQ(posted[0].hints["sound-file"],
              std::filesystem::canonical(test::notify_bundle + "/Contents/Resources/QmDone.aiff").string());

    EXPECT_EQ(run({"--delivered"}).out, "qm-setup\tquiltmark is set up\n");
    EXPECT_EQ(run({"--status"}).out.substr(status.out.find("auth:")), "auth:    authorized\nalerts:  2  sound: 0\n");

    // The records are private: a 0700 folder of 0600 files.
    struct stat st;
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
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
    EXPECT_EQ(posted[2].replaces, posted[0].id);
    EXPECT_EQ(posted[2].id, posted[0].id);
    EXPECT_EQ(server->shown().size(), 3u);

    auto lines = split_lines(run({"--delivered"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "qm-2\tWeb");
    EXPECT_EQ(lines[1], "qm-1\tAPI");
    // A banner without a group has a fresh identifier of its own.
    EXPECT_TRUE(lines[2].ends_with("\tquiltmark")) << lines[2];
    EXPECT_EQ(lines[2].find('\t'), 36u);

    auto w = run({"--withdraw", "qm-1"});
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(server->closed(), std::vector<uint32_t>{posted[0].id});
    EXPECT_EQ(split_lines(run({"--delivered"}).out).size(), 2u);
    // A word beginning with "--" is no identifier: everything goes.
    EXPECT_EQ(run({"--withdraw", "--all"}).code, 0);
    EXPECT_TRUE(server->shown().empty());
    EXPECT_EQ(run({"--delivered"}).out, "");
}

TEST_F(Banners, ClickRunsTheCommandOfItsBannerOnce) {
    std::string log = home / "clicks";
    ASSERT_EQ(run({"--title", "A", "--group", "qm-a", "--activate", "echo A >> '" + log + "'"}).code, 0);
    ASSERT_EQ(run({"--title", "B", "--group", "qm-b", "--activate", "echo B >> '" + log + "'"}).code, 0);
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 2u);

    // A run without banner text handles the clicks that arrive while it waits.
    proc::Output listener;
    std::thread t([&] { listener = run({}); });
    Rogue rogue(bus.address());
    bool clicked = test::eventually([&] {
        // Anyone may send the signal; only the service's owner is believed.
        rogue.click(posted[0].id);
        if (std::string listener_name = server->last_caller(); !listener_name.empty())
            rogue.click(posted[0].id, listener_name);
        server->click(posted[1].id);
        return std::filesystem::exists(log);
    });
    server->dismiss(posted[1].id);
    t.join();
    ASSERT_TRUE(clicked);
    EXPECT_EQ(listener.code, 0);
    EXPECT_EQ(test::read_file(log), "B\n");
    // The clicked banner has left the delivered list; the other stays.
    EXPECT_EQ(run({"--delivered"}).out, "qm-a\tA\n");
}

TEST_F(Banners, NoBannerTextPostsNothing) {
    auto r = run({"--group", "qm-1", "--sound", "QmDone", "--title"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(server->posted().empty());
}

TEST_F(Banners, BodyIsPlainTextForMarkupServers) {
    const std::string body = "<b>fix</b> & ship <a href='x'>now</a>";
    ASSERT_EQ(run({"--title", "<i>T</i>", "--body", body}).code, 0);
    start_server({"body", "body-markup", "sound"});
    ASSERT_EQ(run({"--title", "<i>T</i>", "--body", body, "--sound", "default"}).code, 0);
    auto posted = server->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].summary, "<i>T</i>");
    EXPECT_EQ(posted[0].body, "&lt;b&gt;fix&lt;/b&gt; &amp; ship &lt;a href=&apos;x&apos;&gt;now&lt;/a&gt;");
    EXPECT_EQ(posted[0].hints["sound-name"], "message-new-instant");
    EXPECT_EQ(run({"--status"}).out.substr(run({"--status"}).out.find("alerts:")), "alerts:  2  sound: 2\n");
}

TEST_F(Banners, RefusedPostsExitFour) {
    server->refuse(true);
    auto r = run({"--title", "T"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"--delivered"}).out, "");

    // No service on the bus: the permission is denied, the post tried anyway.
    server.reset();
    r = run({"--title", "T"});
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.err.starts_with("QuiltmarkNotify: authorization not granted (")) << r.err;
    EXPECT_TRUE(r.err.ends_with(") — posting anyway\n")) << r.err;
    auto status = run({"--status"}).out;
    EXPECT_TRUE(status.ends_with("auth:    denied\nalerts:  1  sound: 1\n")) << status;
}
