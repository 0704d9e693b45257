// labels: tmux slow
// The qm tool's banner, chime and device verbs through the real notify app,
// installed in a temp home the way the installer copies it, with a private
// tmux server, sound server and session bus.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/notify/notify_env.hpp"
#include "tests/qm/qm_tool.hpp"

using namespace qm;
using test::qm_run;

TEST(QmWithNotify, DevicesBannerChimeAndClick) {
    test::TmuxEnv tmux;
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    test::TempDir bus_dir{"qmb"};
    test::SessionBus bus(tmux.home(), test::bare_bus_config(bus_dir.path()));
    ASSERT_FALSE(bus.address().empty());
    test::NotificationServer server(bus.address());
    ASSERT_TRUE(server.ready());
    tmux.env().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    tmux.env().unset("QM_ATTENTION_STATE");
    tmux.env().unset("QM_ATTENTION_QM");

    // Nothing installed: the tool lists no devices.
    auto list = qm_run({"attention", "door", "device", "--list"});
    ASSERT_TRUE(list.ok()) << list.err;
    EXPECT_EQ(list.out, "");
    std::string apps = tmux.home() + "/Library/Application Support/quiltmark";
    std::filesystem::create_directories(apps);
    ASSERT_EQ(test::sh("cp -a '" + test::notify_bundle + "' '" + apps + "/'; echo $?"), "0\n");

    list = qm_run({"attention", "door", "device", "--list"});
    ASSERT_TRUE(list.ok()) << list.err;
    EXPECT_EQ(list.out, "qm_a\tSpeakers\tdefault\nqm_b\tDesk Phones\t-\n");
    ASSERT_TRUE(qm_run({"attention", "door", "device", "qm_b"}).ok());
    ASSERT_TRUE(qm_run({"attention", "door", "volume", "60"}).ok());

    // An agent finishes in one window while the user looks at another.
    tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "api", "sleep 600"});
    tmux.tmux({"set-option", "-w", "-t", "quiltmark:api", "@name", "API board"});
    std::string pane = tmux.tmux({"display-message", "-p", "-t", "quiltmark:api", "#{pane_id}"});
    tmux.tmux({"new-window", "-t", "quiltmark", "-n", "web", "sleep 600"});
    tmux.env().set("TMUX_PANE", pane);
    {
        test::Monitor b("qm_b"), a("qm_a");
        ASSERT_TRUE(a.ok() && b.ok());
        auto r = qm_run({"attention", "hook", "stop"}, R"({"last_assistant_message":"Tests pass."})");
        ASSERT_TRUE(r.ok()) << r.err;
        ASSERT_TRUE(test::eventually([&] { return !server.posted().empty(); }));
        ASSERT_TRUE(test::eventually([&] { return b.peak() > 0.1f; }));
        size_t frames = b.frames();
        test::eventually([&] { return a.frames() >= frames; });
        EXPECT_EQ(a.peak(), 0.0f);
    }
    auto posted = server.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].summary, "API board");
    EXPECT_EQ(posted[0].body, "Tests pass.");

    // A click on the banner brings its pane forward through the tool.
    tmux.env().unset("TMUX_PANE");
    ASSERT_EQ(tmux.tmux({"display-message", "-p", "-t", "quiltmark", "#{window_name}"}), "web");
    proc::Output listener;
    std::thread t([&] {
        listener = *proc::run(proc::cmd(apps + "/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify", {}));
    });
    bool moved = test::eventually([&] {
        server.click(posted[0].id);
        return tmux.tmux({"display-message", "-p", "-t", "quiltmark", "#{window_name}"}) == "api";
    });
    t.join();
    EXPECT_TRUE(moved);
    EXPECT_EQ(listener.code, 0);
}
