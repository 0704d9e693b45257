#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/assets.hpp"
#include "app/startup.hpp"
#include "app/surface.hpp"
#include "core/base/process.hpp"
#include "core/tmux/reaper.hpp"
#include "platform/shell.hpp"

namespace qm::app {

namespace {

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
    c.invoke = [surface](const std::string& cmd, json::Json args, shell::Reply reply) {
        surface::Responder r(cmd, std::move(reply));
        if (!surface::dispatch(*surface, cmd, std::move(args), r)) r.answer(fail(surface::not_found(cmd)));
    };
    return c;
}

}  // namespace

void run() {
    proc::ignore_sigpipe();
    startup::set_path();

    auto db = startup::open_state();
    if (!db) startup::die(startup::state_failure(db.error()));

    startup::link_qm(startup::program_path(), startup::home(), stderr);

    // Detached for the life of the process; it ends at once when reaping is off.
    if (auto r = startup::on_thread(startup::reaper_thread, 0, reaper::run_blocking, true); !r)
        startup::die("spawn reaper thread: " + r.error());

    shell::Config config;
    auto built = startup::on_thread(
        "qm-config", startup::config_stack, [&] { config = make_config(*db); }, false);
    if (!built) startup::die("quiltmark: could not start the configuration thread: " + built.error());

    auto app = shell::build(std::move(config));
    if (!app) startup::die("quiltmark: building the application failed: " + app.error());
    int status = shell::run(*app);
    // The reaper and the runtime's workers may still be mid-way: end without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace qm::app
