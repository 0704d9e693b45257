#pragma once
// The desktop web-view shell: one GTK window holding a WebKit view that shows
// pages served from a private URI scheme, with a JavaScript bridge to the
// program's commands and the few native services the page uses (folder
// picker, message dialog, opening an https link in the user's browser).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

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

struct App;

// Opens the display, claims the single instance and builds the window and its
// view. When another instance already runs, answers an App that only hands
// the launch over to it. The error is the toolkit's text; a display that
// does not answer is a missing prerequisite (Errc::blocked), said as such,
// with how to run the app instead.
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

// Whether a page at this URI may load in the view: only our own scheme.
bool is_shell_uri(std::string_view uri);

}  // namespace qm::shell
