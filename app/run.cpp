#include "app/run.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <optional>

#include <glib-unix.h>
#include <gio/gio.h>

#include "app/assets.hpp"
#include "app/startup.hpp"
#include "app/surface.hpp"
#include "app/updater.hpp"
#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/state/state.hpp"
#include "core/base/text.hpp"
#include "core/workspace/reaper.hpp"
#include "platform/dialog.hpp"
#include "platform/shell.hpp"
#include "platform/terminal.hpp"

namespace qm::app {

namespace {

// Not SIGUSR1: the web view's script engine claims that one for itself.
constexpr int show_signal = SIGUSR2;

// What the shell is built from; made on a helper thread with a large stack.
shell::Config make_config(state::Db db) {
    shell::Config c;
    c.title = startup::product;
    c.app_id = startup::bundle_id;
    c.width = 1280;
    c.height = 800;
    c.min_width = 800;
    c.min_height = 500;
    c.page = "index.html";
    c.assets = [](std::string_view path) -> std::optional<shell::Served> {
        auto a = assets::find(path);
        if (!a) return std::nullopt;
        auto body = assets::bytes(*a);
        if (!body) return std::nullopt;
        return shell::Served{std::move(*body), std::string(a->mime)};
    };
    auto surface = std::make_shared<surface::Surface>();
    surface->ctx.db = std::move(db);
    surface->ctx.terminal = platform::host_terminal();
    c.invoke = [surface](const std::string& cmd, json::Json args, shell::Reply reply) {
        surface::Responder r(cmd, std::move(reply));
        if (!surface::dispatch(*surface, cmd, std::move(args), r)) r.answer(fail(surface::not_found(cmd)));
    };
    return c;
}

// A later start of the app asks this one to show its windows.
void show_on_signal() {
    g_unix_signal_add(
        show_signal,
        +[](gpointer) -> gboolean {
            if (GApplication* running = g_application_get_default()) g_application_activate(running);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

// This user's one instance: held until the process ends. When another holds
// it, that one is asked to show its window and this start ends.
void claim_instance() {
    const std::string data_dir = state::app_data_dir();
    auto claim = startup::claim_instance(data_dir);
    if (!claim) startup::die("quiltmark: " + claim.error());
    if (!claim->ours()) {
        if (claim->other && ::kill(*claim->other, show_signal) == 0) {
            std::fprintf(stderr, "quiltmark: already running (process %d); showing its window\n", *claim->other);
            std::exit(0);
        }
        startup::die("quiltmark: another quiltmark is already running for this user (it holds " +
                     files::join(data_dir, startup::instance_lock) + ")");
    }
    static startup::InstanceClaim instance = std::move(*claim);
}

shell::App* build_app(const state::Db& db) {
    shell::Config config;
    auto built = startup::on_thread(
        "qm-config", startup::config_stack, [&] { config = make_config(db); }, false);
    if (!built) startup::die("quiltmark: could not start the configuration thread: " + built.error());
    auto app = shell::build(std::move(config));
    if (!app) {
        // No display is no fault of the build: its text says how to run instead.
        if (app.error().kind == Errc::blocked) startup::die("quiltmark: " + app.error());
        startup::die("quiltmark: building the application failed: " + app.error());
    }
    return *app;
}

// Detached for the life of the process; it ends at once when reaping is off.
void start_reaper() {
    if (auto r = startup::on_thread(startup::reaper_thread, 0, workspace::reaper::run_blocking, true); !r)
        startup::die("spawn reaper thread: " + r.error());
}

// Set by the update dialog's "Restart": the loop ends and the program is
// executed again.
std::atomic<bool> restart{false};

// Set-up step: the update task starts once the event loop runs (never in a
// launch that only hands over to a running instance). After an install it
// asks whether to restart.
void start_updater(shell::App* shell_app, const std::optional<std::string>& program) {
    shell::on_main_thread([program, shell_app] {
        updater::Task task;
        task.updater = [program] { return updater::shipped(program); };
        task.wait = updater::sleep_interval;
        task.installed = [shell_app](const std::string& version) {
            shell::on_main_thread([shell_app, version] {
                dialog::ask({updater::dialog_title, updater::dialog_message(version), updater::restart_button,
                             updater::later_button},
                            [shell_app](bool yes) {
                                if (!yes) return;
                                restart = true;
                                shell::quit(shell_app);
                            });
            });
        };
        if (auto r = updater::start(std::move(task)); !r)
            std::fprintf(stderr, "%s%s\n", updater::log_prefix, r.error().c_str());
    });
}

// A restart hands the new program the PATH we were given; it returns only
// when that failed.
int restart_as(const std::string& program, const std::optional<std::string>& inherited_path) {
    if (inherited_path)
        ::setenv("PATH", inherited_path->c_str(), 1);
    else
        ::unsetenv("PATH");
    std::fflush(nullptr);
    auto r = updater::reexec(program);
    std::fprintf(stderr, "%s%s\n", updater::log_prefix, r.error().c_str());
    return 1;
}

}  // namespace

void run() {
    proc::ignore_sigpipe();
    const auto inherited_path = env_raw("PATH");
    startup::set_path();
    // Before the lock names this process, so that signal never finds it
    // without its handler.
    show_on_signal();

    auto db = startup::open_state();
    if (!db) startup::die(startup::state_failure(db.error()));
    claim_instance();
    startup::link_qm(startup::program_path(), startup::home(), stderr);

    shell::App* app = build_app(*db);
    // Started once the shell is built: building it changes the environment
    // for a moment, and the reaper starts programs.
    start_reaper();
    const auto program = startup::program_path();
    start_updater(app, program);

    int status = shell::run(app);
    if (restart && program) status = restart_as(*program, inherited_path);
    // The reaper and the runtime's workers may still be mid-way: end without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace qm::app
