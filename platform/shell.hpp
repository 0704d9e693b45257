#pragma once
// The desktop web-view shell: one GTK window holding a WebKit view that shows
// pages served from a private URI scheme, with a JavaScript bridge to the
// program's commands and the few native services the page uses (folder
// picker, message dialog, opening an https link in the user's browser).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::shell {

struct Served {
    std::string body;
    std::string mime;
};

// One answer for the page: a JSON text, or an error text. May be called from
// any thread; the shell carries it to the page on its own thread.
using Reply = std::function<void(Result<std::string>)>;

struct Config {
    std::string title;
    std::string app_id;           // for single-instance activation
    int width = 0, height = 0;    // inner size of the window
    int min_width = 0, min_height = 0;
    std::string page;             // path below the scheme's root, e.g. "index.html"
    // The file at a path below the scheme's root, or none.
    std::function<std::optional<Served>(std::string_view path)> assets;
    // Each bridge call the page makes that is not a shell service. Must
    // answer through the reply exactly once.
    std::function<void(const std::string& cmd, json::Json args, Reply reply)> invoke;
};

// The private scheme every page of the shell is served on.
inline constexpr const char* scheme = "quiltmark";
// The header every page is served with.
inline constexpr const char* content_security_policy = "default-src 'self'";
// The names the bridge uses for the shell's own services.
inline constexpr const char* svc_pick_folder = "shell:pick_folder";
inline constexpr const char* svc_message = "shell:message";
inline constexpr const char* svc_open_url = "shell:open_url";

struct App;

// Opens the display, claims the single instance and builds the window and its
// view. When another instance already runs, answers an App that only hands
// the launch over to it. The error is the toolkit's text.
Result<App*> build(Config config);

// Runs the event loop until the user quits; answers the exit status. For a
// handed-over launch, asks the running instance to show its windows and answers 0.
int run(App* app);

// Ends the event loop (from the main thread).
void quit(App* app);

// Runs `fn` on the thread that runs the event loop: at once when called
// there while the loop runs, otherwise from the loop's next turn. Callable
// from any thread.
void on_main_thread(std::function<void()> fn);

// The script that defines window.qm in every page of the shell: invoke(cmd,
// args), pickFolder(opts), message(text, opts), openUrl(url), each a Promise
// that resolves with the answer or rejects with the error text.
const char* bridge_script();

// Whether a page at this URI may load in the view: only our own scheme.
bool is_shell_uri(std::string_view uri);

// Only an absolute https URL may leave the shell.
bool is_https_url(std::string_view url);

}  // namespace qm::shell
