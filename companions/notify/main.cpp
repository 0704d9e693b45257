// QuiltmarkNotify: one job per run (a banner, the chime, a listing), then exit.
// Everything runs on the GLib main loop of the main thread; the timers below
// end the process.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include <glib.h>

#include "companions/notify/notify.hpp"
#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/state/state.hpp"

using namespace qm;

namespace {

// How long each kind of run stays alive.
constexpr unsigned safety_ms = 20000;        // the banner path, whatever happens
constexpr unsigned listen_ms = 5000;         // without banner text: clicks only
constexpr unsigned after_post_ms = 300;
constexpr unsigned after_withdraw_ms = 250;
constexpr unsigned after_click_ms = 200;
constexpr unsigned after_sound_ms = 3000;    // past the sound's own length
// A banner not posted or a withdrawal not done.
constexpr int exit_failed = 4;

[[noreturn]] void quit(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

void quit_after(unsigned ms, int status) {
    g_timeout_add(ms, [](gpointer p) -> gboolean { quit(GPOINTER_TO_INT(p)); }, GINT_TO_POINTER(status));
}

[[noreturn]] void run_loop() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    quit(0);
}

std::string executable_path(const char* argv0) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    return argv0;
}

std::string fresh_id() {
    gchar* u = g_uuid_string_random();
    std::string id(u);
    g_free(u);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    proc::ignore_sigpipe();
    std::vector<std::string> words(argv + 1, argv + argc);
    const std::string exe = executable_path(argv[0]);
    const notify::Invocation inv = notify::read_command_line(words);
    const notify::BundleInfo bundle = notify::bundle_info(exe);
    const notify::SoundPlaces places = notify::sound_places(exe);
    const std::string name = bundle.display_name.value_or(notify::app_name);

    if (inv.mode == notify::Mode::help) {
        std::cout << notify::usage;
        quit(0);
    }
    if (inv.mode == notify::Mode::devices) {
        auto audio = platform::pulse_audio(name);
        // Callers read the empty list as "no devices"; the reason goes beside it.
        if (!audio->answers()) std::cerr << notify::no_sound_server();
        auto devices = audio->output_devices();
        std::cout << notify::devices_listing(devices, devices.empty() ? std::nullopt : audio->default_output());
        quit(0);
    }
    if (inv.mode == notify::Mode::play) {
        // Kept for the life of the process: the sound server reads from them.
        static auto audio = platform::pulse_audio(name);
        static platform::Sound sound;
        auto ended = notify::start_chime(*audio, places, inv.sound, inv.volume, inv.device, sound,
                                         [] { quit(0); }, std::cerr);
        if (ended) quit(*ended);
        // A header may claim any length; the timer takes what fits in it.
        double ms = std::min(sound.seconds() * 1000, double(G_MAXUINT - after_sound_ms));
        quit_after(static_cast<unsigned>(ms) + after_sound_ms, 0);
        run_loop();
    }

    if (!inv.error.empty()) {
        std::cerr << inv.error;
        quit(notify::exit_usage);
    }
    static auto centre =
        platform::freedesktop_notifications(name, files::join(state::app_data_dir(), host::banner_store));
    switch (inv.mode) {
    case notify::Mode::delivered:
        std::cout << notify::delivered_listing(centre->delivered());
        quit(0);
    case notify::Mode::withdraw:
        if (auto w = centre->withdraw(inv.withdraw_id); !w) {
            std::cerr << notify::failure_line(w.error());
            quit(exit_failed);
        }
        quit_after(after_withdraw_ms, 0);
        run_loop();
    case notify::Mode::status:
        std::cout << notify::status_text(bundle, centre->settings());
        quit(0);
    default:
        break;
    }

    quit_after(safety_ms, 0);
    auto auth = centre->request_authorization();
    if (!inv.args) {
        // A click on an earlier banner: run its command, then go.
        centre->listen_for_clicks([](std::optional<std::string> activate) {
            static bool handled = false;
            if (handled) return;
            handled = true;
            if (activate && !activate->empty()) {
                auto c = proc::cmd("/bin/sh", {"-c", *activate});
                c.input = proc::Input::inherit;
                c.inherit_output = true;
                (void)proc::run(c);
            }
            quit_after(after_click_ms, 0);
        });
        quit_after(listen_ms, 0);
        run_loop();
    }
    if (!auth.granted) std::cerr << notify::authorization_warning(auth.error) << std::flush;
    auto posted = centre->post(notify::banner_request(*inv.args, places, fresh_id()));
    // The centre's own refusal goes unsaid; a store this run could not lock is told.
    if (!posted && posted.error().kind == Errc::conflict)
        std::cerr << notify::failure_line(posted.error()) << std::flush;
    quit_after(after_post_ms, posted ? 0 : exit_failed);
    run_loop();
}
