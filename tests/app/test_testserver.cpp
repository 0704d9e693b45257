// labels: unit threads
// The test server: its announcement line, the bridge over POST /invoke, the
// token, Host and Origin checks, and its stand-ins for the shell's services.
#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// Starts the server with the given options and reads its one line.
class Server {
public:
    // Forks the server binary with a fresh HOME and its stdout on a pipe, and reads only the first
    // line; when that line does not match, port_ stays 0, which each test checks first.
    explicit Server(std::vector<std::string> options = {}) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // The child's stdout becomes the pipe's write end so the parent reads the
            // announcement.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // HOME points at the temporary dir, so the server's state database is made there, as
            // InvokeAnswersLikeTheBridge checks.
            setenv("HOME", home_.path().c_str(), 1);
            std::vector<char*> argv;
            std::string prog = std::string(QM_BUILD_DIR) + "/quiltmark-testserver";
            argv.push_back(prog.data());
            for (auto& o : options) argv.push_back(o.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            // Reached only when execv fails; _exit ends the child without running the parent's
            // copied exit handlers.
            _exit(127);
        }
        close(out[1]);
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
        close(out[0]);
        std::smatch m;
        // The token travels in the URL fragment as 64 lowercase hex digits after #t=, and the port
        // comes from the same line.
        if (std::regex_match(line_, m, std::regex("QM_UI_URL=http://127\\.0\\.0\\.1:([0-9]+)/#t=([0-9a-f]{64})"))) {
            port_ = std::stoi(m[1]);
            token_ = m[2];
        }
    }
    ~Server() {
        // Stops the server unless stop already reaped it, so a failed assertion does not leave it
        // running.
        if (pid_ > 0 && !stopped_) stop();
    }
    // Returns the raw wait status so callers can test WIFEXITED and WEXITSTATUS.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        stopped_ = true;
        return status;
    }
    const std::string& line() const { return line_; }
    const std::string& token() const { return token_; }
    const test::TempDir& home() const { return home_; }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // A new client per call, with caller-chosen headers, so a test can omit or alter the token.
    httplib::Result invoke(const std::string& body, httplib::Headers headers) const {
        httplib::Client cli("127.0.0.1", port_);
        return cli.Post("/invoke", headers, body, "application/json");
    }
    // A call with the right token; answers the body.
    std::string call(const std::string& body) const {
        auto r = invoke(body, {{"X-QM-Token", token_}});
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200);
        return r->body;
    }

private:
    test::TempDir home_{"qmh"};
    pid_t pid_ = -1;
    bool stopped_ = false;
    std::string line_, token_;
    int port_ = 0;
};

}  // namespace

TEST(TestServer, AnnouncesItsUrlAndStopsOnSignal) {
    Server s;
    ASSERT_GT(s.port(), 0) << s.line();
    Server other;
    // Each start makes its own token, so two servers running at once differ.
    EXPECT_NE(s.token(), other.token());
    int status = s.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TestServer, InvokeAnswersLikeTheBridge) {
    Server s;
    ASSERT_GT(s.port(), 0) << s.line();
    // Even a not-found command is answered with status 200 and the {"ok":false,"error":...} body.
    EXPECT_EQ(s.call(R"({"cmd":"list_Workspaces","args":{}})"),
              R"({"ok":false,"error":"Command list_Workspaces not found"})");
    // A body with no args still reaches the name lookup and gets not-found.
    EXPECT_EQ(s.call(R"({"cmd":"nope"})"), R"({"ok":false,"error":"Command nope not found"})");
    // The state database was made by the same start-up steps as the app's.
    EXPECT_TRUE(std::filesystem::exists(s.home() / "Library/Application Support/quiltmark/state.db"));
}

TEST(TestServer, RefusesWithoutTokenOrFromElsewhere) {
    Server s;
    ASSERT_GT(s.port(), 0) << s.line();
    const std::string body = R"({"cmd":"nope","args":{}})";
    std::string wrong = s.token();
    // Replaces the first character with a different hex digit, so the wrong token has the right
    // length and differs in one place.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        httplib::Headers headers;
    };
    const Case cases[] = {
        {"no token", {}},
        {"wrong token", {{"X-QM-Token", wrong}}},
        {"short token", {{"X-QM-Token", s.token().substr(1)}}},
        {"foreign host", {{"X-QM-Token", s.token()}, {"Host", "evil.example:80"}}},
        {"localhost by name", {{"X-QM-Token", s.token()}, {"Host", "localhost:" + std::to_string(s.port())}}},
        {"foreign origin", {{"X-QM-Token", s.token()}, {"Origin", "http://evil.example"}}},
        {"null origin", {{"X-QM-Token", s.token()}, {"Origin", "null"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = s.invoke(body, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "");
    }
    // Its own origin is fine.
    auto ok = s.invoke(body, {{"X-QM-Token", s.token()}, {"Origin", "http://" + s.host()}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // Pages are refused to a foreign Host too (a rebinding name).
    httplib::Client cli("127.0.0.1", s.port());
    auto page = cli.Get("/", {{"Host", "rebind.example:" + std::to_string(s.port())}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
}

TEST(TestServer, ServesThePageWithItsBridge) {
    Server s;
    ASSERT_GT(s.port(), 0) << s.line();
    httplib::Client cli("127.0.0.1", s.port());
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The policy allows only the page's own origin, so the bridge is loaded from /qm-bridge.js on
    // the same server.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_NE(page->body.find("<script src=\"/qm-bridge.js\"></script>"), std::string::npos);
    auto bridge = cli.Get("/qm-bridge.js");
    ASSERT_TRUE(bridge);
    EXPECT_NE(bridge->body.find("X-QM-Token"), std::string::npos);
    EXPECT_EQ(cli.Get("/no-such-file.js")->status, 404);
}

TEST(TestServer, ShellServicesFollowTheOptions) {
    test::TempDir dir{"qmu"};
    std::string urls = dir / "opened.txt";
    // --pick-folder fixes the picker's answer, and --opened-urls names a file to which each URL
    // that opens is appended, one per line.
    Server s({"--pick-folder", "/tmp/chosen dir", "--opened-urls", urls});
    ASSERT_GT(s.port(), 0) << s.line();
    EXPECT_EQ(s.call(R"({"cmd":"shell:pick_folder","args":{}})"), R"({"ok":true,"value":"/tmp/chosen dir"})");
    EXPECT_EQ(s.call(R"({"cmd":"shell:open_url","args":{"url":"https://example.com/a"}})"),
              R"({"ok":true,"value":null})");
    EXPECT_EQ(s.call(R"({"cmd":"shell:open_url","args":{"url":"file:///etc/passwd"}})"),
              R"({"ok":false,"error":"refusing to open \"file:///etc/passwd\": only https links open"})");
    // The same rule as the app's shell: any case of the scheme, and a host.
    EXPECT_EQ(s.call(R"({"cmd":"shell:open_url","args":{"url":"HTTPS://example.com/b"}})"),
              R"({"ok":true,"value":null})");
    EXPECT_EQ(s.call(R"({"cmd":"shell:open_url","args":{"url":"https:///no-host"}})"),
              R"({"ok":false,"error":"refusing to open \"https:///no-host\": only https links open"})");
    EXPECT_EQ(s.call(R"({"cmd":"shell:message","args":{"text":"hi"}})"), R"({"ok":true,"value":null})");
    // Only the two accepted URLs are written, in call order and with their case as sent.
    EXPECT_EQ(test::read_file(urls), "https://example.com/a\nHTTPS://example.com/b\n");

    Server plain;
    // Without --pick-folder the picker answers null.
    EXPECT_EQ(plain.call(R"({"cmd":"shell:pick_folder","args":{}})"), R"({"ok":true,"value":null})");
}

TEST(TestServer, StopsWhileACommandIsStillRunning) {
    // A door that never finishes holds the main-thread queue.
    test::TempDir dir{"qmd"};
    std::string pid_file = dir / "door.pid";
    // The script writes its pid to a temporary name and then renames it, so the pid file appears
    // whole; exec makes that pid the sleeper's.
    test::write_file(dir / "qm", "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" +
                                     pid_file + "'\nexec sleep 600\n",
                     0755);
    test::ScopedEnv env;
    env.set("QM_ATTENTION_QM", dir / "qm");
    Server s;
    ASSERT_GT(s.port(), 0) << s.line();
    // The call runs on its own thread because no answer comes while the door sleeps; the thread
    // ends once stop has ended the server.
    std::thread caller([&] { s.invoke(R"({"cmd":"attention_goto","args":{"pane":"%1"}})", {{"X-QM-Token", s.token()}}); });
    bool started = test::eventually([&] { return std::filesystem::exists(pid_file); });

    // The server must still exit with status 0 while a command is blocked.
    int status = s.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    caller.join();
    ASSERT_TRUE(started) << "the door never started";
    // Kills the leftover sleep by its pid so it does not outlive the test.
    kill(std::stoi(test::read_file(pid_file)), SIGKILL);
}

namespace {

// Sends raw request bytes and answers the status line the server gives back
// (empty when none comes within a few seconds).
std::string raw_status(int port, const std::string& request) {
    // A raw socket sends the exact bytes, including repeated headers and lying lengths, with
    // nothing rewritten by an HTTP client.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive timeout bounds each read to three seconds, so a silent server yields an empty
    // status.
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "no connection";
    }
    // Loops over partial writes and stops on an error, such as the server closing after answering
    // before the whole body is sent.
    for (size_t at = 0; at < request.size();) {
        ssize_t n = ::write(fd, request.data() + at, request.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    // Reads until a CRLF, the end of the status line, is in the buffer.
    for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // With no CRLF, find gives npos and substr returns whatever arrived, which is empty if nothing
    // did.
    return got.substr(0, got.find("\r\n"));
}

}  // namespace

TEST(TestServer, TheTokenIsCheckedBeforeAnyBodyAndBodiesAreCapped) {
    Server s;
    ASSERT_GT(s.port(), 0) << s.line();
    const std::string host = "Host: " + s.host() + "\r\n";
    const std::string good = "X-QM-Token: " + s.token() + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        // A refused call announcing 700 MB is answered without reading any of it.
        {"huge body, wrong token",
         "POST /invoke HTTP/1.1\r\n" + host + json + "X-QM-Token: 0\r\nContent-Length: 700000000\r\n\r\n{",
         "HTTP/1.1 403 Forbidden"},
        {"body over the cap", "POST /invoke HTTP/1.1\r\n" + host + json + good + "Content-Length: 5000000\r\n\r\n" +
                                   std::string(5000000, ' '),
         "HTTP/1.1 413 Payload Too Large"},
        {"no length", "POST /invoke HTTP/1.1\r\n" + host + json + good + "\r\n{}", "HTTP/1.1 411 Length Required"},
        {"chunked", "POST /invoke HTTP/1.1\r\n" + host + json + good + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"token twice", "POST /invoke HTTP/1.1\r\n" + host + json + good + good + "Content-Length: 2\r\n\r\n{}",
         "HTTP/1.1 403 Forbidden"},
        {"host twice", "POST /invoke HTTP/1.1\r\n" + host + host + json + good + "Content-Length: 2\r\n\r\n{}",
         "HTTP/1.1 403 Forbidden"},
        {"origin twice",
         "POST /invoke HTTP/1.1\r\n" + host + json + good + "Origin: http://" + s.host() + "\r\nOrigin: http://" +
             s.host() + "\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 403 Forbidden"},
    };
    // Each case opens its own connection, so one refused request cannot affect the next.
    for (const auto& c : cases) EXPECT_EQ(raw_status(s.port(), c.request), c.status) << c.what;

    // A body the JSON reader refuses is answered with the reader's own words.
    auto r = s.invoke(R"({"cmd":"nope","cmd":"again"})", {{"X-QM-Token", s.token()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // A body that fails to parse gets status 400 with the reader's message as a plain body, not
    // the bridge's JSON form.
    EXPECT_EQ(r->body, "duplicate field `cmd`");
}
