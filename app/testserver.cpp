// Test-only: the app's command surface and embedded UI over loopback HTTP, so
// browser tests drive the real backend without a window. Never installed.
//
//   quiltmark-testserver [--pick-folder PATH] [--opened-urls FILE]
//
// Prints "QM_UI_URL=http://127.0.0.1:<port>/#t=<token>" and serves until
// SIGTERM or SIGINT. POST /invoke needs the token in X-QM-Token; every
// request needs our own Host, and a foreign Origin is refused.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>

#include "app/assets.hpp"
#include "app/pool.hpp"
#include "app/startup.hpp"
#include "app/surface.hpp"
#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/state/state.hpp"
#include "platform/bridge.hpp"
#include "platform/terminal.hpp"

using namespace qm;

namespace {

constexpr const char* bridge_path = "/qm-bridge.js";
constexpr const char* token_header = "X-QM-Token";
// Far above any call the page makes (an import of many workspaces included).
constexpr size_t max_body = 4 * 1024 * 1024;

// The same window.qm as the app's view has, carried over fetch with the
// token taken from the page's fragment.
std::string page_script() {
    return bridge::script(R"JS(  const m = /(?:^#|&)t=([0-9a-f]{64})/.exec(location.hash);
  const token = m ? m[1] : '';
  const send = async (body) => {
    const r = await fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-QM-Token': token },
      body,
    });
    if (!r.ok) throw `bridge: HTTP ${r.status}`;
    return r.text();
  };)JS");
}

struct Options {
    std::optional<std::string> pick_folder;
    std::optional<std::string> opened_urls;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--pick-folder" || a == "--opened-urls") && i + 1 < argc) {
            (a == "--pick-folder" ? o.pick_folder : o.opened_urls) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: quiltmark-testserver [--pick-folder PATH] [--opened-urls FILE]\n");
            std::exit(2);
        }
    }
    return o;
}

std::string random_token() {
    unsigned char raw[32];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            startup::die("quiltmark-testserver: no random source: " + os_error(errno));
        }
        got += static_cast<size_t>(n);
    }
    return hex_lower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool same_secret(const std::string& given, const std::string& token) {
    return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool accepts_gzip(const httplib::Request& req) {
    return req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

// The shell's own services, answered the way the options say.
surface::Answer shell_service(const Options& o, const std::string& cmd, const json::Json& args) {
    if (cmd == bridge::svc_pick_folder)
        return json::dump(o.pick_folder ? json::text(*o.pick_folder) : json::Json());
    if (cmd == bridge::svc_message) return std::string("null");
    // bridge::svc_open_url
    std::string url = bridge::arg_text(args, "url");
    if (!bridge::is_https_url(url)) return fail(bridge::refuse_url(url));
    if (o.opened_urls) {
        if (std::FILE* f = std::fopen(o.opened_urls->c_str(), "a")) {
            std::fprintf(f, "%s\n", url.c_str());
            std::fclose(f);
        }
    }
    return std::string("null");
}

// Signals are taken by one thread with sigwait; every thread started after
// this inherits the mask.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

// The app's own start-up steps: PATH and the state database.
state::Db start_up() {
    proc::ignore_sigpipe();
    startup::set_path();
    auto db = startup::open_state();
    if (!db) startup::die(startup::state_failure(db.error()));
    if (sodium_init() < 0) startup::die("quiltmark-testserver: libsodium failed to start");
    return std::move(*db);
}

// What every request is checked against.
struct Guard {
    std::string token;
    std::string host;    // 127.0.0.1:<port>
    std::string origin;  // http://<host>
};

// Runs before any body is read: a refused call costs no memory, and a
// header given twice (which one would count?) is refused outright.
void refuse_strangers(httplib::Server& server, const Guard& guard) {
    server.set_payload_max_length(max_body);
    server.set_pre_routing_handler([&guard](const httplib::Request& req, httplib::Response& res) {
        bool repeated = req.get_header_value_count("Host") != 1 || req.get_header_value_count("Origin") > 1 ||
                        req.get_header_value_count(token_header) > 1;
        bool foreign_origin = req.has_header("Origin") && req.get_header_value("Origin") != guard.origin;
        bool bad_token = req.path == "/invoke" && !same_secret(req.get_header_value(token_header), guard.token);
        if (repeated || req.get_header_value("Host") != guard.host || foreign_origin || bad_token) {
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only a declared length can be capped before it is read.
        if (req.path == "/invoke" && (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))) {
            res.status = 411;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

// A command's answer, waited for here: main-thread commands queue on
// `surface.on_main`, the others answer from their own thread.
surface::Answer answer_of(surface::Surface& surface, const Options& options, bridge::Call call) {
    if (bridge::is_service(call.cmd)) return shell_service(options, call.cmd, call.args);
    auto done = std::make_shared<std::promise<surface::Answer>>();
    auto future = done->get_future();
    surface::Responder reply(call.cmd, [done](surface::Answer a) { done->set_value(std::move(a)); });
    if (!surface::dispatch(surface, call.cmd, std::move(call.args), reply))
        reply.answer(fail(surface::not_found(call.cmd)));
    return future.get();
}

void serve_invoke(httplib::Server& server, surface::Surface& surface, const Options& options) {
    server.Post("/invoke", [&surface, &options](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            res.status = 415;
            return;
        }
        auto call = bridge::parse_call(req.body);
        if (!call) {
            res.status = 400;
            res.set_content(call.error(), "text/plain");
            return;
        }
        res.set_content(bridge::envelope(answer_of(surface, options, std::move(*call))), "application/json");
    });
}

// The page gets the bridge before any of its own scripts.
std::string with_bridge(std::string page) {
    std::string tag = "<script src=\"" + std::string(bridge_path) + "\"></script>";
    auto head = page.find("<head>");
    page.insert(head == std::string::npos ? 0 : head + 6, tag);
    return page;
}

void serve_assets(httplib::Server& server) {
    server.Get(bridge_path, [script = page_script()](const httplib::Request&, httplib::Response& res) {
        res.set_content(script, "text/javascript; charset=utf-8");
    });
    server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        auto asset = assets::find(req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.set_header("Content-Security-Policy", bridge::content_security_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        std::string mime(asset->mime);
        if (mime.rfind("text/html", 0) == 0) {
            res.set_content(with_bridge(assets::bytes(*asset).value_or("")), mime.c_str());
        } else if (asset->plain.empty() && accepts_gzip(req)) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(std::string(asset->gz), mime.c_str());
        } else {
            res.set_content(assets::bytes(*asset).value_or(""), mime.c_str());
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    sigset_t stop_signals = block_stop_signals();
    state::Db db = start_up();

    httplib::Server server;
    // A main-thread command may hold its request for a long time (a spawn-lock
    // wait); polls must still get through meanwhile.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) startup::die("quiltmark-testserver: could not bind 127.0.0.1");
    Guard guard{random_token(), "127.0.0.1:" + std::to_string(port), {}};
    guard.origin = "http://" + guard.host;

    // Main-thread commands run here, one at a time, in arrival order.
    static pool::Pool main_thread("qm-main", 1, 1);
    surface::Surface surface;
    surface.ctx.db = std::move(db);
    surface.ctx.terminal = platform::host_terminal();
    surface.on_main = [](std::function<void()> job) { main_thread.post(std::move(job)); };

    refuse_strangers(server, guard);
    serve_invoke(server, surface, options);
    serve_assets(server);

    std::thread([&] { server.listen_after_bind(); }).detach();
    std::printf("QM_UI_URL=http://%s/#t=%s\n", guard.host.c_str(), guard.token.c_str());
    std::fflush(stdout);

    // Ends at once, also while a command still runs (a stopped server must not
    // wait out a spawn-lock wait); SQLite keeps the database whole.
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fflush(stdout);
    std::_Exit(0);
}
