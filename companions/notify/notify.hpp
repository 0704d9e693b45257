#pragma once
// The notify app's platform-neutral half: reading the command line, choosing
// the mode, building the banner request, finding a sound, choosing the output
// device and the texts the app prints. The platform operations sit behind
// platform::NotificationCentre and platform::AudioSystem.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/notifications.hpp"

namespace qm::notify {

inline constexpr const char* app_name = "QuiltmarkNotify";

// The banner request.
struct Args {
    std::string title = "quiltmark";
    std::optional<std::string> subtitle;
    std::string body;
    std::optional<std::string> group;
    std::optional<std::string> activate;
    std::optional<std::string> sound;
    bool operator==(const Args&) const = default;
};

// Reads the words after the program name as option and value pairs. None
// when no banner text (title, subtitle, body) was given.
std::optional<Args> parse_args(const std::vector<std::string>& words);

enum class Mode { help, devices, play, delivered, withdraw, status, banner };

// The exit status of a command line the app refuses.
inline constexpr int exit_usage = 2;

// What "--help" prints.
extern const char* const usage;

struct Invocation {
    Mode mode = Mode::banner;
    // banner: why the command line is refused (the line to print), else empty.
    std::string error;
    std::string sound;                       // play
    float volume = 1.0f;                     // play, 0-1
    std::optional<std::string> device;       // play: a pinned uid (may be empty)
    std::optional<std::string> withdraw_id;  // withdraw: one banner, else all
    std::optional<Args> args;                // banner: none without banner text
};

// The mode words are found anywhere, tried in a fixed order, "--help" first
// ("-h" only as the first word). A banner whose texts are not UTF-8 is
// refused: the notification bus carries only UTF-8.
Invocation read_command_line(const std::vector<std::string>& words);

// A volume word read without the locale: missing, not a number or NaN gives 1;
// the value is clamped to 0-1.
float parse_volume(const std::optional<std::string>& word);
// "" at full volume, else " @ 50%".
std::string volume_note(float volume);

// Where sounds are looked for.
struct SoundPlaces {
    std::optional<std::string> resources;  // the app bundle's resource folder
    std::string system_dir;                // the system's sound folder
    std::string home;                      // for "~"
};
SoundPlaces sound_places(const std::string& executable);
std::vector<std::string> sound_candidates(const std::string& name, const SoundPlaces& places);
// The first candidate that is a regular file (a FIFO or a folder by a sound's
// name is no sound), as an absolute path: a name taken as a path relative to
// the working folder means this process's working folder, not the
// notification server's.
std::optional<std::string> resolve_sound(const std::string& name, const SoundPlaces& places);

// The playback target: the pinned device when present, else the default;
// `warning` is the line to print when the pin was missing.
struct DeviceChoice {
    std::optional<platform::AudioDevice> target;
    std::string warning;
};
DeviceChoice choose_device(const std::optional<std::string>& uid, const std::vector<platform::AudioDevice>& devices,
                           const std::optional<platform::AudioDevice>& fallback);

// What is said on standard error when no sound server answers.
std::string no_sound_server();

// The --devices listing.
std::string devices_listing(const std::vector<platform::AudioDevice>& devices,
                            const std::optional<platform::AudioDevice>& fallback);

// Steps of a chime up to its start. Answers the exit status when the run ends
// here; none when the sound plays (on_end is then called once it has played,
// and `sound` must live until then).
std::optional<int> start_chime(platform::AudioSystem& audio, const SoundPlaces& places, const std::string& name,
                               float volume, const std::optional<std::string>& uid, platform::Sound& sound,
                               std::function<void()> on_end, std::ostream& err);

// The banner request the centre gets.
platform::BannerRequest banner_request(const Args& args, const SoundPlaces& places, const std::string& fresh_id);

// The app's bundle, read from the folders around the executable.
struct BundleInfo {
    std::optional<std::string> identifier;
    std::string path;
    std::optional<std::string> display_name;
};
BundleInfo bundle_info(const std::string& executable);

std::string status_text(const BundleInfo& bundle, const platform::NotificationSettings& s);
std::string delivered_listing(const std::vector<platform::DeliveredBanner>& banners);
std::string authorization_warning(const std::optional<std::string>& error);
// A failure told on standard error, escaped: it may hold a path.
std::string failure_line(const std::string& error);

}  // namespace qm::notify
