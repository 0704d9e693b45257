/*
 * Holds the notify app's platform-neutral steps. read_command_line picks one Mode from the words
 * and, for a banner, fills Args through parse_args. A sound name travels through sound_places,
 * sound_candidates and resolve_sound to an absolute file path. start_chime chains that lookup with
 * decoding, choose_device and AudioSystem::start, and on a refusal it retries without the pinned
 * device. banner_request turns Args into the platform request, bundle_info reads the folders
 * around the executable, and the remaining functions build the printed texts, passing outside
 * strings through shown.
 */
#include "companions/notify/notify.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <pwd.h>
#include <sys/stat.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::notify {

namespace {

#if defined(__APPLE__)
// Ends with a slash because sound_candidates appends the base name directly.
constexpr const char* system_sounds = "/System/Library/Sounds/";
#else
constexpr const char* system_sounds = "/usr/share/sounds/";
#endif
constexpr const char* prefix = "QuiltmarkNotify: ";

// Only the first occurrence counts: {"--play","a","--play","b"} gives "a". A flag that is the last
// word gives none, and the next word is taken even when it is another flag.
std::optional<std::string> word_after(const std::vector<std::string>& words, std::string_view flag) {
    auto it = std::find(words.begin(), words.end(), flag);
    if (it == words.end() || it + 1 == words.end()) return std::nullopt;
    return *(it + 1);
}

bool has(const std::vector<std::string>& words, std::string_view flag) {
    return std::find(words.begin(), words.end(), flag) != words.end();
}

// "~/x" becomes home + "/x", and with HOME unset that is "/x". "~name/x" uses that account's home
// folder. An unknown account leaves the path as it was.
std::string expand_tilde(const std::string& path, const std::string& home) {
    if (!path.starts_with('~')) return path;
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (user.empty()) return home + rest;
    if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) return pw->pw_dir + rest;
    return path;
}

}  // namespace

std::optional<Args> parse_args(const std::vector<std::string>& words) {
    Args a;
    bool text = false;
    // Words are read as pairs from index 0, so an unknown key still consumes the next word, a lone
    // trailing word is dropped, and a repeated key keeps its last value. For example,
    // {"--x","--title","T"} reads "--title" as the value of "--x" and drops "T", which leaves no
    // text.
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        const std::string& key = words[i];
        const std::string& value = words[i + 1];
        if (key == "--title") a.title = value, text = true;
        else if (key == "--subtitle") a.subtitle = value, text = true;
        else if (key == "--body" || key == "--message") a.body = value, text = true;
        else if (key == "--group") a.group = value;
        else if (key == "--activate") a.activate = value;
        else if (key == "--sound") a.sound = value;
    }
    // Group, activate or sound alone makes no banner; the default title does not count as text.
    if (!text) return std::nullopt;
    return a;
}

const char* const usage =
    "usage: QuiltmarkNotify [--title T] [--subtitle S] [--body B | --message B] [--group G]\n"
    "                       [--activate COMMAND] [--sound NAME]     post a banner\n"
    "       QuiltmarkNotify --play SOUND [--volume 0-1] [--device UID]  play a chime\n"
    "       QuiltmarkNotify --devices                                 list the output devices\n"
    "       QuiltmarkNotify --delivered                               list the delivered banners\n"
    "       QuiltmarkNotify --withdraw [ID]                           remove one banner, or all\n"
    "       QuiltmarkNotify --status                                  print the notification settings\n"
    "       QuiltmarkNotify                                           handle clicks for 5 s\n";

Invocation read_command_line(const std::vector<std::string>& words) {
    Invocation inv;
    // The order of the checks settles clashes: "--devices --play x" is the devices mode.
    if (has(words, "--help") || (!words.empty() && words[0] == "-h")) {
        inv.mode = Mode::help;
    } else if (has(words, "--devices")) {
        inv.mode = Mode::devices;
    } else if (auto sound = word_after(words, "--play")) {
        inv.mode = Mode::play;
        inv.sound = *sound;
        // "--volume" as the last word gives parse_volume none, which means full volume.
        inv.volume = has(words, "--volume") ? parse_volume(word_after(words, "--volume")) : 1.0f;
        inv.device = word_after(words, "--device");
    } else if (has(words, "--delivered")) {
        inv.mode = Mode::delivered;
    } else if (has(words, "--withdraw")) {
        inv.mode = Mode::withdraw;
        // A following word starting with "--" is read as another option, so everything is
        // withdrawn.
        if (auto id = word_after(words, "--withdraw"); id && !id->starts_with("--")) inv.withdraw_id = id;
    } else if (has(words, "--status")) {
        inv.mode = Mode::status;
    } else {
        inv.mode = Mode::banner;
        inv.args = parse_args(words);
        static const char* const options[] = {"--title", "--subtitle", "--body", "--message",
                                              "--group", "--activate", "--sound"};
        // Walks the same pairs as parse_args and stops at the first bad value, so only that one is
        // named.
        for (size_t i = 0; i + 1 < words.size() && inv.error.empty(); i += 2)
            if (std::find(std::begin(options), std::end(options), words[i]) != std::end(options) &&
                !is_valid_utf8(words[i + 1]))
                inv.error = std::string(prefix) + "the value of " + words[i] + " is not UTF-8 text\n";
    }
    return inv;
}

float parse_volume(const std::optional<std::string>& word) {
    if (!word) return 1.0f;
    std::string_view s = *word;
    // from_chars rejects a leading '+', so it is stripped here to accept "+0.5".
    if (s.starts_with('+')) s.remove_prefix(1);
    float v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects "+" alone and trailing text such as "0.5x". "1e3" parses and is then clamped to 1.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return 1.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

std::string volume_note(float volume) {
    // !(v < 1) also sends NaN to "". For example, 0.25 gives lround(25) and so " @ 25%".
    if (!(volume < 1.0f)) return "";
    return " @ " + std::to_string(std::lround(volume * 100.0f)) + "%";
}

SoundPlaces sound_places(const std::string& executable) {
    SoundPlaces p;
    BundleInfo b = bundle_info(executable);
    // Inside an .app bundle this is Contents/Resources; otherwise it is the executable's own
    // folder. It is kept only if it is a directory.
    std::string res = b.path.ends_with(".app") ? b.path + "/Contents/Resources" : b.path;
    if (files::is_dir(res)) p.resources = res;
    p.system_dir = system_sounds;
    p.home = env_raw("HOME").value_or("");
    return p;
}

std::vector<std::string> sound_candidates(const std::string& name, const SoundPlaces& places) {
    std::filesystem::path path(name);
    std::string ext = path.extension().string();
    std::vector<std::string> exts;
    std::string base = name;
    // "QmDone.aiff" tries only aiff, with base "QmDone". Both "QmDone" and "QmDone." (whose dot is
    // dropped) try all four extensions.
    if (ext.size() > 1) {
        exts.push_back(ext.substr(1));
        base = name.substr(0, name.size() - ext.size());
    } else {
        if (ext == ".") base.pop_back();
        exts = {"aiff", "caf", "wav", "m4a"};
    }
    std::vector<std::string> out;
    // Bundle resources come first, then the system folder, then the name as given, so a bundled
    // chime wins over a system sound with the same name.
    if (places.resources)
        for (const auto& e : exts) out.push_back(*places.resources + "/" + base + "." + e);
    for (const auto& e : exts) out.push_back(places.system_dir + base + "." + e);
    out.push_back(expand_tilde(name, places.home));
    return out;
}

std::optional<std::string> resolve_sound(const std::string& name, const SoundPlaces& places) {
    for (auto& c : sound_candidates(name, places)) {
        if (!files::is_file(c)) continue;
        std::error_code ec;
        auto abs = std::filesystem::absolute(c, ec);
        // If the first existing candidate cannot be made absolute, the search ends with none and
        // later candidates are not tried.
        if (ec) return std::nullopt;
        return abs.string();
    }
    return std::nullopt;
}

DeviceChoice choose_device(const std::optional<std::string>& uid, const std::vector<platform::AudioDevice>& devices,
                           const std::optional<platform::AudioDevice>& fallback) {
    // An empty uid counts as no pin and gives no warning.
    if (!uid || uid->empty()) return {fallback, ""};
    for (const auto& d : devices)
        if (d.uid == *uid) return {d, ""};
    // A pin not found in the list falls back, with the warning; the fallback may itself be none.
    return {fallback,
            std::string(prefix) + "pinned device " + shown(*uid) + " is not present; following Sound settings\n"};
}

std::string no_sound_server() { return std::string(prefix) + "no sound server answers\n"; }

std::string devices_listing(const std::vector<platform::AudioDevice>& devices,
                            const std::optional<platform::AudioDevice>& fallback) {
    std::string out;
    // Escaped: the sound server's names come from its modules and the user,
    // and a tab, a line break or ESC would forge a field, a line or a
    // terminal command.
    for (const auto& d : devices)
        out += shown(d.uid) + "\t" + shown(d.name) + "\t" + (fallback && fallback->uid == d.uid ? "default" : "-") +
               "\n";
    return out;
}

std::optional<int> start_chime(platform::AudioSystem& audio, const SoundPlaces& places, const std::string& name,
                               float volume, const std::optional<std::string>& uid, platform::Sound& sound,
                               std::function<void()> on_end, std::ostream& err) {
    auto file = resolve_sound(name, places);
    if (!file) {
        err << prefix << "no sound named " << shown(name) << "\n" << std::flush;
        // Exit status 5 means no such sound; 6 means it could not be decoded or started.
        return 5;
    }
    auto decoded = platform::open_sound(*file);
    if (!decoded) {
        err << prefix << "cannot decode " << shown(*file) << "\n" << std::flush;
        return 6;
    }
    // Moved into the caller's object so it outlives this call while the server reads from it.
    sound = std::move(*decoded);
    // Clamped again because callers other than parse_volume may pass any float.
    volume = std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 1.0f);
    std::string note = volume_note(volume);

    auto fallback = audio.default_output();
    std::vector<platform::AudioDevice> devices;
    // Devices are listed only when a device is pinned.
    if (uid && !uid->empty()) devices = audio.output_devices();
    DeviceChoice choice = choose_device(uid, devices, fallback);
    err << choice.warning;

    std::string file_name = std::filesystem::path(*file).filename().string();
    std::optional<std::string> device;
    if (choice.target) {
        device = choice.target->uid;
        err << prefix << shown(file_name) << " → " << shown(choice.target->name) << note << "\n";
    } else {
        err << prefix << shown(file_name) << " → default output (no device info)" << note << "\n";
    }
    err << std::flush;
    // Tries the pinned uid first; on a refusal, one retry without a device lets the server choose.
    if (audio.start(sound, volume, device, on_end)) return std::nullopt;
    if (device) {
        err << prefix << "pinned device refused; retrying unpinned\n" << std::flush;
        if (audio.start(sound, volume, std::nullopt, on_end)) return std::nullopt;
    }
    // Asks whether the server answers only after a failure, to add the reason to the output.
    if (!audio.answers()) err << no_sound_server() << std::flush;
    return 6;
}

platform::BannerRequest banner_request(const Args& args, const SoundPlaces& places, const std::string& fresh_id) {
    platform::BannerRequest b;
    // With a group, the id is the group itself, so posts in one group share an id; without one,
    // each run uses its fresh id.
    b.id = args.group.value_or(fresh_id);
    b.title = args.title;
    b.subtitle = args.subtitle;
    b.body = args.body;
    b.thread = args.group;
    // An empty command counts as none.
    if (args.activate && !args.activate->empty()) b.activate = args.activate;
    // "default" is a keyword, not a file name. Other names are resolved to a file when one exists,
    // else passed on by name.
    if (args.sound == "default") {
        b.default_sound = true;
    } else if (args.sound) {
        if (auto f = resolve_sound(*args.sound, places)) b.sound_file = *f;
        else b.sound_name = *args.sound;
    }
    return b;
}

BundleInfo bundle_info(const std::string& executable) {
    // A bare program name has no folder to stand for its bundle.
    std::string macos = executable.find('/') == std::string::npos ? "" : files::parent(executable);
    std::string contents = files::parent(macos);
    std::string app = files::parent(contents);
    std::string_view app_base = files::base_name(app);
    BundleInfo b;
    if (files::base_name(macos) == "MacOS" && files::base_name(contents) == "Contents" &&
        app_base.size() > 4 && app_base.ends_with(".app")) {
        b.path = app;
        // Without an Info.plist, the identifier and the display name stay none;
        // CFBundleDisplayName is preferred over CFBundleName.
        if (auto plist = files::read_optional(files::join(contents, "Info.plist"))) {
            b.identifier = plist_string(*plist, "CFBundleIdentifier");
            b.display_name = plist_string(*plist, "CFBundleDisplayName");
            if (!b.display_name) b.display_name = plist_string(*plist, "CFBundleName");
        }
    } else {
        b.path = macos;
    }
    return b;
}

std::string status_text(const BundleInfo& bundle, const platform::NotificationSettings& s) {
    // Any authorization string outside this list prints as "unknown".
    static const char* known[] = {"notDetermined", "denied", "authorized", "provisional", "ephemeral"};
    bool ok = std::find(std::begin(known), std::end(known), s.authorization) != std::end(known);
    // A missing identifier prints as "nil".
    return "bundle:  " + bundle.identifier.value_or("nil") + "\n" + "path:    " + bundle.path + "\n" +
           "auth:    " + (ok ? s.authorization : "unknown") + "\n" + "alerts:  " + std::to_string(s.alerts) +
           "  sound: " + std::to_string(s.sound) + "\n";
}

std::string delivered_listing(const std::vector<platform::DeliveredBanner>& banners) {
    std::string out;
    // Escaped: a tab or a line break in either would forge a field or a line.
    for (const auto& b : banners) out += shown(b.id) + "\t" + shown(b.title) + "\n";
    return out;
}

std::string failure_line(const std::string& error) { return std::string(prefix) + shown(error) + "\n"; }

std::string authorization_warning(const std::optional<std::string>& error) {
    // A missing error prints as "no error".
    return std::string(prefix) + "authorization not granted (" + error.value_or("no error") + ") — posting anyway\n";
}

}  // namespace qm::notify
