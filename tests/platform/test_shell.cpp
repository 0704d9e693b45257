// labels: x11
// The web-view shell with a page of our own: the bridge resolves with answers
// (also those given from another thread) and rejects with error texts, the
// page's policy blocks inline script, and only https links may leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>
#include <unistd.h>

#include "platform/shell.hpp"

using namespace qm;

TEST(ShellUrls, OnlyHttpsWithAHostLeaves) {
    EXPECT_TRUE(shell::is_https_url("https://example.com/a?b#c"));
    EXPECT_TRUE(shell::is_https_url("HTTPS://example.com"));
    EXPECT_FALSE(shell::is_https_url("http://example.com"));
    EXPECT_FALSE(shell::is_https_url("file:///etc/passwd"));
    EXPECT_FALSE(shell::is_https_url("javascript:alert(1)"));
    EXPECT_FALSE(shell::is_https_url("https://"));
    EXPECT_FALSE(shell::is_https_url("https:/relative"));
    EXPECT_FALSE(shell::is_https_url(""));
}

TEST(ShellBridge, PageCallsCommandsThroughTheBridge) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs an X display and a session bus";
    setenv("NO_AT_BRIDGE", "1", 1);

    const std::map<std::string, std::string> files = {
        {"/index.html",
         "<!doctype html><html><head><script src=\"t.js\"></script>"
         "<script>window.inlineRan = true;</script></head><body>t</body></html>"},
        {"/t.js", R"JS(
(async () => {
  const r = {};
  r.echo = await qm.invoke('echo', { a: [1, "é"] });
  r.noArgs = await qm.invoke('echo');
  r.late = await qm.invoke('late', {});
  try { await qm.invoke('bad', {}); } catch (e) { r.error = e; }
  try { await qm.openUrl('file:///etc/passwd'); } catch (e) { r.openUrl = e; }
  r.inline = window.inlineRan === true;
  r.frozen = Object.isFrozen(window.qm);
  await qm.invoke('report', r);
})();
)JS"},
    };

    json::Json report;
    shell::App* app = nullptr;
    shell::Config c;
    c.title = "quiltmark-shell-test";
    c.app_id = "com.quiltmark.shelltest.p" + std::to_string(getpid());
    c.width = 400;
    c.height = 300;
    c.min_width = 200;
    c.min_height = 100;
    c.page = "index.html";
    c.assets = [&](std::string_view path) -> std::optional<shell::Served> {
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return shell::Served{it->second, path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8"};
    };
    c.invoke = [&](const std::string& cmd, json::Json args, shell::Reply reply) {
        if (cmd == "echo") {
            reply(json::dump(args));
        } else if (cmd == "late") {
            // Answered from a worker, as asynchronous commands are.
            std::thread([reply] { reply(std::string("\"from a worker\"")); }).detach();
        } else if (cmd == "report") {
            report = args;
            reply(std::string("null"));
            shell::quit(app);
        } else {
            reply(fail("Command " + cmd + " not found"));
        }
    };
    auto built = shell::build(std::move(c));
    ASSERT_TRUE(built) << built.error();
    app = *built;
    shell::run(app);

    ASSERT_TRUE(report.is_object()) << json::dump(report);
    EXPECT_EQ(json::dump(report["echo"]), R"({"a":[1,"é"]})");
    EXPECT_EQ(json::dump(report["noArgs"]), "{}");
    EXPECT_EQ(report["late"], "from a worker");
    EXPECT_EQ(report["error"], "Command bad not found");
    EXPECT_EQ(report["openUrl"], "refusing to open \"file:///etc/passwd\": only https links open");
    EXPECT_EQ(report["inline"], false) << "inline script ran despite the page's policy";
    EXPECT_EQ(report["frozen"], true);
}
