/*
 * Reads the chime settings from small files in the tool's store and uses them to drive the notify
 * app. mute_left, volume and device each read one file; volume and device fall back to defaults
 * when their file is missing or does not read. announce posts a banner through the app first and
 * then, unless muted, plays a sound, each as a detached process.
 */
#include "tools/qm/chime.hpp"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "core/attention/door.hpp"
#include "core/base/process.hpp"
#include "core/state/state.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tools/qm/store.hpp"

namespace qm::tool::chime {

std::optional<uint64_t> number(std::string_view s) {
    // parse_int alone would take a leading "+".
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    return parse_int<uint64_t>(s);
}

Result<int64_t> mute_left() {
    auto v = store::read(mute_file);
    if (!v) return 0;
    auto until = number(trim(*v));
    // A value above INT64_MAX would overflow the signed cast below, so it is rejected as
    // unreadable.
    if (!until || *until > INT64_MAX) return fail("the mute file does not hold a time: " + shown(trim(*v)));
    // The file holds the unix time at which the mute ends. For example, 1000 read at now 940 gives
    // 60 seconds left; a time already past gives 0.
    int64_t left = static_cast<int64_t>(*until) - store::now();
    return left > 0 ? left : 0;
}

unsigned volume() {
    auto v = store::read(volume_file);
    auto n = v ? number(trim(*v)) : std::nullopt;
    // A missing file, unreadable text or a number above 100, such as 150, all give default_volume
    // (70).
    return n && *n <= 100 ? static_cast<unsigned>(*n) : default_volume;
}

std::string device() {
    auto v = store::read(device_file);
    std::string uid = v ? std::string(trim(*v)) : std::string();
    // A missing or blank file means "auto".
    return uid.empty() ? "auto" : uid;
}

std::optional<std::string> notify_app() {
    std::string p = state::app_data_dir() + "/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify";
    // Returns nullopt when the app file is not executable; announce then does nothing at all.
    if (::access(p.c_str(), X_OK) != 0) return std::nullopt;
    return p;
}

void announce(const std::string& pane, bool question, const std::string& title, const std::string& body) {
    auto app = notify_app();
    if (!app) return;
    // The click runs through a shell: the pane id is checked digits, the tool path quoted.
    std::string activate = shell_escape(attention::door::hook_qm()) + " attention door goto " + pane;
    (void)proc::spawn_detached(proc::cmd(*app, {"--title", title, "--body", body, "--group",
                                                "qm-" + store::pane_key(pane), "--activate", activate}));
    // A mute file that does not read silences nothing.
    if (mute_left().value_or(0) > 0) return;
    char vol[16];
    // The app is given volume as a fraction with two decimals: 70 becomes "0.70".
    std::snprintf(vol, sizeof vol, "%.2f", volume() / 100.0);
    // A question plays QmInput; a finished turn plays QmDone.
    std::vector<std::string> args{"--play", question ? "QmInput" : "QmDone", "--volume", vol};
    // --device is passed only when a uid is set; "auto" leaves the choice to the app.
    if (std::string uid = device(); uid != "auto") {
        args.push_back("--device");
        args.push_back(uid);
    }
    (void)proc::spawn_detached(proc::cmd(*app, args));
}

}  // namespace qm::tool::chime
