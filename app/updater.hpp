#pragma once
// The background update task: checks at once, then every six hours; installs
// a newer signed version in place of the bundle, then asks the user whether
// to restart, and checks no more during this run. A failed cycle is one line
// on standard error, never a dialog.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/update/update.hpp"

namespace qm::updater {

inline constexpr std::chrono::seconds interval{21600};
inline constexpr const char* log_prefix = "quiltmark updater: ";
inline constexpr const char* thread_name = "qm-updater";

inline constexpr const char* dialog_title = "quiltmark updated";
inline constexpr const char* restart_button = "Restart";
inline constexpr const char* later_button = "Later";
// "quiltmark {} is installed. Restart the dashboard to use it? Your panes keep running."
std::string dialog_message(std::string_view version);

// Overrides the build's update host when set and not empty.
inline constexpr const char* host_variable = "QM_UPDATE_HOST";

// The updater this build ships: its update host (or QM_UPDATE_HOST's) and
// public key, the running version, and the bundle holding `program`.
Result<update::Updater> shipped(const std::optional<std::string>& program);

// One cycle: check, and with a newer version download, verify and install
// it. Answers the installed version, or none when there was nothing newer.
Result<std::optional<std::string>> cycle(const update::Updater& u);

struct Task {
    std::function<Result<update::Updater>()> updater;
    // Called once after an install, with its version; the task then ends.
    std::function<void(const std::string& version)> installed;
    // Waits out the interval between checks; false ends the task.
    std::function<bool()> wait;
    std::FILE* log = stderr;
};

// Runs the task on the calling thread until it installs an update or `wait` says stop.
void run(const Task& task);

// Runs the task on a detached thread of its own.
Status start(Task task);

// A `wait` that sleeps the interval and never stops.
bool sleep_interval();

// Replaces this process with `program` (the newly installed one), with no
// arguments. Answers only when that failed.
Status reexec(const std::string& program);

}  // namespace qm::updater
