#pragma once
// Per-user agents as systemd user units, the Linux form of launch agents:
// the unit texts under ~/.config/systemd/user, and the driver over
// `systemctl --user` that loads, probes and unloads them.
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/install/launchd.hpp"

namespace qm::install::systemd {

using launchd::Ctl;

// home/".config/systemd/user/<name>"
std::string unit_path(std::string_view home, std::string_view name);
// The unit a path names: its file name, when that is a service or timer
// name. A file name that systemctl would read as an option is none.
Result<std::string> unit_of(const std::string& path);

// The tick runs once on each firing of its timer; the timer fires when it
// is started (at the load, and at each login) and every 60 s after the
// last run.
std::string tick_service(std::string_view home);
std::string tick_timer();
// The watcher runs for as long as the user's session does.
std::string dictate_service(std::string_view home);

// One argument of a command line in a unit file, quoted so that systemd
// reads it back as this exact text.
std::string exec_word(std::string_view word);

// Whether a user manager answers at all: none does without a user bus
// (containers, CI, a session started without one).
bool answers(Ctl& ctl);
// Enabled, and started.
bool loaded(Ctl& ctl, const std::string& unit);
// Disables and stops the unit; whether it is neither enabled nor started
// afterwards.
bool unload(Ctl& ctl, const std::string& unit);
// Reads the unit files anew, then enables and starts the unit.
Status load(Ctl& ctl, const std::string& unit);

}  // namespace qm::install::systemd
