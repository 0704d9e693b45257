#pragma once
// The chime and banners: settings kept in the state directory, played through
// the notify app when it is installed.
#include <cstdint>
#include <optional>
#include <string>

namespace qm::tool::chime {

inline constexpr const char* mute_file = "mute";
inline constexpr const char* volume_file = "volume";
inline constexpr const char* device_file = "device";
inline constexpr unsigned default_volume = 70;

int64_t mute_left();          // seconds of silence left, 0 = not muted
unsigned volume();            // 0-100
std::string device();         // a device uid, or "auto"
std::optional<std::string> notify_app();

// A banner for the pane (a click shows it) and, unless muted, the chime.
// Fire and forget: the notify app runs detached.
void announce(const std::string& pane, bool question, const std::string& title, const std::string& body);

}  // namespace qm::tool::chime
