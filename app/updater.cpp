#include "app/updater.hpp"

#include <cerrno>
#include <thread>
#include <unistd.h>

#include "app/startup.hpp"
#include "core/base/text.hpp"

#ifndef QM_UPDATE_HOST
#error "QM_UPDATE_HOST is a build setting (app/CMakeLists.txt)"
#endif
#ifndef QM_UPDATE_PUBLIC_KEY
#error "QM_UPDATE_PUBLIC_KEY is a build setting (app/CMakeLists.txt)"
#endif

namespace qm::updater {

std::string dialog_message(std::string_view version) {
    return "quiltmark " + std::string(version) + " is installed. Restart the dashboard to use it? Your panes keep running.";
}

Result<update::Updater> shipped(const std::optional<std::string>& program) {
    if (!program) return fail("updater: the running program's path is unknown");
    auto bundle = update::bundle_of(*program);
    if (!bundle) return bundle.context("updater: ");
    update::Config c;
    // Another host (a mirror, or a test's unreachable one) changes nothing of
    // what is trusted: packages must still verify against the built-in key.
    c.host = env_nonempty(host_variable).value_or(QM_UPDATE_HOST);
    c.public_key = QM_UPDATE_PUBLIC_KEY;
    c.current_version = startup::version;
    c.bundle = *bundle;
    return update::make_updater(std::move(c));
}

Result<std::optional<std::string>> cycle(const update::Updater& u) {
    auto offered = update::check(u);
    if (!offered) return offered.error();
    if (!*offered) return std::nullopt;
    const auto& up = **offered;
    auto package = update::download(u, up);
    if (!package) return package.error();
    if (auto r = update::verify(u, up, package->fd); !r) return r.error();
    if (auto r = update::install(u, up, package->fd); !r) return r.error();
    return up.version;
}

void run(const Task& task) {
    // Texts from the update host reach these lines: escaped, none can pass
    // for a line of its own or reshape the terminal.
    auto log = [&](std::string_view text) {
        std::fprintf(task.log, "%s%s\n", log_prefix, shown(text).c_str());
        std::fflush(task.log);
    };
    bool looked = false;
    for (;;) {
        auto u = task.updater();
        if (u && !looked) {
            // Once a run, first: an install killed in the middle of its swap
            // left the old bundle beside an empty place.
            looked = true;
            auto restored = update::restore_bundle(u->config.bundle);
            if (!restored) log(restored.error());
            else if (*restored) log(**restored);
        }
        auto done = u ? cycle(*u) : Result<std::optional<std::string>>(u.error());
        if (done && *done) {
            task.installed(**done);
            return;
        }
        if (!done) log(done.error());
        if (!task.wait()) return;
    }
}

Status start(Task task) {
    return startup::on_thread(thread_name, 0, [task = std::move(task)] { run(task); }, true);
}

bool sleep_interval() {
    std::this_thread::sleep_for(interval);
    return true;
}

Status reexec(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    return fail("could not restart " + program + ": " + os_error(errno));
}

}  // namespace qm::updater
