#pragma once
// The chime and banners: settings kept in the state directory, played through
// the notify app when it is installed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::tool::chime {

inline constexpr const char* mute_file = "mute";
inline constexpr const char* volume_file = "volume";
inline constexpr const char* device_file = "device";
inline constexpr unsigned default_volume = 70;

// A count as the tool's settings and arguments write it: decimal digits
// only, no sign or blanks, fitting 64 bits.
std::optional<uint64_t> number(std::string_view s);

// Seconds of silence left, 0 when not muted (no mute file, or its time has
// passed); a mute file whose time does not read is an error.
Result<int64_t> mute_left();
unsigned volume();            // 0-100
std::string device();         // a device uid, or "auto"
std::optional<std::string> notify_app();

// A banner for the pane (a click shows it) and, unless muted, the chime.
// Fire and forget: the notify app runs detached.
void announce(const std::string& pane, bool question, const std::string& title, const std::string& body);

}  // namespace qm::tool::chime
