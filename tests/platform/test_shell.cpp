// labels: x11
// The web-view shell with a page of our own: the bridge resolves with answers
// (also those given from another thread) and rejects with error texts, the
// page's policy blocks inline script, and only https links may leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/shell.hpp"
#include "tests/support/testenv.hpp"

#include <gtk/gtk.h>

using namespace qm;

namespace {

// Built at namespace scope, so it exists before any test in this file runs and lasts until the
// process ends.
const test::PrivateGuiHome private_home;

}  // namespace

// Only the scheme followed by "//" and a path loads. A bare "quiltmark:", the form "quiltmark:app"
// and a longer scheme that merely starts with the same letters all fail, and so does every other
// scheme.
TEST(ShellUrls, OnlyOurSchemeLoadsInTheView) {
    EXPECT_TRUE(shell::is_shell_uri("quiltmark://app/index.html"));
    EXPECT_FALSE(shell::is_shell_uri("quiltmark:"));
    EXPECT_FALSE(shell::is_shell_uri("quiltmarks://app/index.html"));
    EXPECT_FALSE(shell::is_shell_uri("quiltmark:app"));
    EXPECT_FALSE(shell::is_shell_uri("https://example.com/"));
    EXPECT_FALSE(shell::is_shell_uri("about:blank"));
    EXPECT_FALSE(shell::is_shell_uri("file:///etc/passwd"));
    EXPECT_FALSE(shell::is_shell_uri("data:text/html,x"));
}

namespace {

using Files = std::map<std::string, std::string>;
using Handler = std::function<void(const std::string& cmd, json::Json args, shell::Reply reply)>;

// Shows `files` in a shell of its own until the page calls "report"; answers
// the report. Other calls go to `handler`. `before_run` may add to the loop.
json::Json run_page(const std::string& name, const Files& files, Handler handler,
                    const std::function<void()>& before_run = {}) {
    json::Json report;
    // Stays null until build returns. The invoke handler reads it only when the page calls, which
    // happens inside run, so quit gets the built app.
    shell::App* app = nullptr;
    shell::Config c;
    c.title = "quiltmark-" + name;
    // The process id makes the application id differ between test processes that run at the same
    // time.
    c.app_id = "com.quiltmark." + name + ".p" + std::to_string(getpid());
    c.width = 400;
    c.height = 300;
    c.min_width = 200;
    c.min_height = 100;
    c.page = "index.html";
    // Serves only the paths in files. A .js path gets a JavaScript type, any other path gets an
    // HTML type, and an unknown path gets nothing.
    c.assets = [&](std::string_view path) -> std::optional<shell::Served> {
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return shell::Served{it->second,
                             path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8"};
    };
    // A report ends the run: its arguments are kept, the page's promise is answered with a JSON
    // null, and then the loop is told to quit.
    c.invoke = [&](const std::string& cmd, json::Json args, shell::Reply reply) {
        if (cmd != "report") return handler(cmd, std::move(args), std::move(reply));
        report = std::move(args);
        reply(std::string("null"));
        shell::quit(app);
    };
    auto built = shell::build(std::move(c));
    // If the build fails, the test fails here and the caller gets a null report.
    EXPECT_TRUE(built) << built.error();
    if (!built) return report;
    app = *built;
    // Runs after build and before the loop starts, so any sources it adds are served by run.
    if (before_run) before_run();
    shell::run(app);
    return report;
}

}  // namespace

TEST(ShellBridge, PageCallsCommandsThroughTheBridge) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs an X display and a session bus";
    // Turns off GTK's accessibility bridge for this process.
    setenv("NO_AT_BRIDGE", "1", 1);

    // index.html also holds an inline script. The page's policy is expected to block it, which
    // leaves inlineRan unset. Rejections carry the reply's error text, and that text is what the
    // catch blocks collect.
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

    json::Json report = run_page("shelltest", files, [](const std::string& cmd, json::Json args, shell::Reply reply) {
        if (cmd == "echo") {
            // A reply is a JSON text. Echoing the dumped arguments shows that a call without
            // arguments arrives as {}.
            reply(json::dump(args));
        } else if (cmd == "late") {
            // Answered from a worker, as asynchronous commands are.
            std::thread([reply] { reply(std::string("\"from a worker\"")); }).detach();
        } else {
            reply(fail("Command " + cmd + " not found"));
        }
    });

    ASSERT_TRUE(report.is_object()) << json::dump(report);
    EXPECT_EQ(json::dump(report["echo"]), R"({"a":[1,"é"]})");
    EXPECT_EQ(json::dump(report["noArgs"]), "{}");
    EXPECT_EQ(report["late"], "from a worker");
    EXPECT_EQ(report["error"], "Command bad not found");
    EXPECT_EQ(report["openUrl"], "refusing to open \"file:///etc/passwd\": only https links open");
    EXPECT_EQ(report["inline"], false) << "inline script ran despite the page's policy";
    EXPECT_EQ(report["frozen"], true);
}

namespace {

// A bare web server on loopback answering every request with `page`, for a
// page of the shell to try to leave to.
struct WebServer {
    int fd = -1;
    // Stays 0 if binding, listening or reading back the address fails. The test checks it before
    // use.
    int port = 0;
    std::thread loop;
    explicit WebServer(std::string page) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one, which getsockname then reads back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
        // The same fixed response is written for every request. Connection: close matches the
        // socket being closed right after the write.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\n\r\n" + page;
        loop = std::thread([this, answer] {
            // Serves one connection at a time until accept fails, which the destructor's shutdown
            // brings about.
            for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; close(c)) {
                std::string head;
                char buf[1024];
                // Reads until the blank line that ends the request head, or until the client stops
                // sending. The request itself is never looked at.
                for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0;)
                    head.append(buf, static_cast<size_t>(n));
                (void)!write(c, answer.data(), answer.size());
            }
        });
    }
    ~WebServer() {
        // Shut down before the join so the blocked accept returns and the thread can finish. The
        // socket is closed only after the thread is done with it.
        shutdown(fd, SHUT_RDWR);
        if (loop.joinable()) loop.join();
        close(fd);
    }
};

}  // namespace

TEST(ShellBridge, PageCannotLeaveOurScheme) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs an X display and a session bus";
    setenv("NO_AT_BRIDGE", "1", 1);
    // A page that got loaded elsewhere would report from there.
    WebServer web(
        "<!doctype html><script>webkit.messageHandlers.qm.postMessage("
        "JSON.stringify({ cmd: 'report', args: { left: true } }))</script>");
    ASSERT_GT(web.port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/away.html";

    const Files files = {
        {"/index.html", "<!doctype html><html><head><script src=\"t.js\"></script></head><body></body></html>"},
        {"/t.js", "(async () => {\n  location.href = '" + url + "';\n" + R"JS(
  await new Promise((r) => setTimeout(r, 500));
  await qm.invoke('report', { left: false, href: location.href });
})();
)JS"},
    };
    json::Json report = run_page("navtest", files, [](const std::string& cmd, json::Json, shell::Reply reply) {
        reply(fail("Command " + cmd + " not found"));
    });
    // left being false, together with an unchanged href after the script's 500 ms wait, shows that
    // the navigation never took the page away.
    EXPECT_EQ(report["left"], false) << json::dump(report);
    EXPECT_EQ(report["href"], "quiltmark://app/index.html") << json::dump(report);
}

namespace {

// Answers the shell's dialogs as a user would: the folder picker with `folder`,
// a message box with OK. Polled from the main loop.
gboolean answer_dialogs(gpointer data) {
    // data is the test's folder string. It outlives this callback because the test removes the
    // source before the string goes out of scope.
    const std::string& folder = *static_cast<std::string*>(data);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) {
            // Browse into the folder first; accept once the chooser shows it.
            auto* chooser = GTK_FILE_CHOOSER(l->data);
            char* now = gtk_file_chooser_get_current_folder(chooser);
            bool there = now && folder == now;
            g_free(now);
            // A folder that was just set is not accepted at once. Acceptance waits for a later
            // poll that finds the chooser already in that folder.
            if (there)
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
            else
                gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        } else if (GTK_IS_MESSAGE_DIALOG(l->data)) {
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        }
    }
    g_list_free(tops);
    // Keeps polling every 50 ms until the test removes the source.
    return G_SOURCE_CONTINUE;
}

}  // namespace

TEST(ShellBridge, FolderPickerAndMessageDialog) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs an X display and a session bus";
    setenv("NO_AT_BRIDGE", "1", 1);
    char tmpl[] = "/tmp/qmpick-XXXXXX";
    // mkdtemp replaces the X's with a unique name and creates the folder, so the picker has a real
    // directory to browse into.
    std::string folder = mkdtemp(tmpl);

    const std::map<std::string, std::string> files = {
        {"/index.html", "<!doctype html><html><head><script src=\"t.js\"></script></head><body></body></html>"},
        {"/t.js", R"JS(
(async () => {
  const r = {};
  r.picked = await qm.pickFolder({ title: 'Choose' });
  r.message = await qm.message('<b>shown as text</b>', { kind: 'error' });
  await qm.invoke('report', r);
})();
)JS"},
    };
    guint poll = 0;
    json::Json report = run_page(
        "dialogtest", files, [](const std::string&, json::Json, shell::Reply reply) { reply(std::string("null")); },
        [&] { poll = g_timeout_add(50, answer_dialogs, &folder); });
    // The timeout exists only if before_run ran, that is, only if the build succeeded.
    if (poll) g_source_remove(poll);
    rmdir(folder.c_str());

    EXPECT_EQ(report["picked"], folder) << json::dump(report);
    // OK on the message box resolves the message call with null.
    EXPECT_TRUE(report["message"].is_null()) << json::dump(report);
}

TEST(ShellMainThread, WorkFromAWorkerWaitsForTheLoop) {
    // Nobody runs the loop yet (as before start-up ends, or once it ended at
    // quit): a worker must not run the work itself.
    std::thread::id ran_on;
    // No loop is running, so the work has to be queued rather than run on the worker.
    std::thread worker([&] { shell::on_main_thread([&] { ran_on = std::this_thread::get_id(); }); });
    worker.join();
    // Still the default id after the join, so the work did not run on the worker.
    EXPECT_EQ(ran_on, std::thread::id());
    // Runs non-blocking iterations of the default context until nothing is dispatched. The queued
    // work runs during one of them, on this thread.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}
