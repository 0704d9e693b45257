#pragma once
// The start-up steps of the desktop app that need no window: PATH, the state
// database, the `qm` link, and the threads it starts. The test server runs
// the same PATH and database steps.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/base/files.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"

namespace qm::startup {

inline constexpr const char* product = "quiltmark";
inline constexpr const char* version = "0.1.0";
inline constexpr const char* bundle_id = "com.quiltmark.app";
inline constexpr const char* reaper_thread = "quiltmark-reaper";
inline constexpr size_t config_stack = 8 * 1024 * 1024;

// HOME as PATH and the link read it: set, valid UTF-8 and absolute. A HOME
// that is anything else counts as unset.
std::optional<std::string> home();

// The folders put in front of the inherited PATH, in order ("" for no HOME).
std::vector<std::string> path_entries(std::string_view home);
// The new PATH: the entries, then the inherited value when it is set and not empty.
std::string path_value(std::string_view home, const std::optional<std::string>& inherited);
// Sets PATH for this process and everything it starts. Call before any thread exists.
void set_path();

// Creates the application data folder, opens state.db in it and migrates it.
// The error is the inner text of the fatal message ("open state.db: ...").
Result<state::Db> open_state();
// "quiltmark: failed to initialize state.db: {}"
std::string state_failure(std::string_view inner);

// The running program's path, when it can be had.
std::optional<std::string> program_path();
// The `qm` tool shipped with the program: Resources/qm beside the program's
// folder (inside a bundle), else qm in the program's own folder.
std::optional<std::string> tool_file(const std::string& program);
// The line for a HOME/.local/bin/qm that is not a link and so stays.
std::string not_a_link(const std::string& link, const std::string& tool);
// Keeps HOME/.local/bin/qm pointing at the tool: made where nothing is, a
// link elsewhere replaced, anything that is not a link left as it is. Never
// fails: problems are printed to `err` as one line and start-up goes on.
void link_qm(const std::optional<std::string>& program, const std::optional<std::string>& home,
             std::FILE* err);
// Runs `body` on a new thread with that name (cut to the 15 characters Linux
// keeps) and stack size (0: default). Detached threads are never joined;
// otherwise waits for it. An exception out of `body` ends that thread only,
// with a line on standard error. The error is the operating-system text.
Status on_thread(const char* name, size_t stack, std::function<void()> body, bool detach);

// One app per user: an exclusive lock on "quiltmark.lock" in the application
// data folder, held for the life of the process (no session bus is needed to
// keep a second start from running a second reaper and queue runner).
inline constexpr const char* instance_lock = "quiltmark.lock";
struct InstanceClaim {
    files::Fd lock;                // held while this app runs; empty when another holds it
    std::optional<pid_t> other;    // the holder's process id, when it has written it
    bool ours() const { return static_cast<bool>(lock); }
};
// Takes the lock in `dir` without waiting; ours, it carries our process id.
Result<InstanceClaim> claim_instance(const std::string& dir);

// Prints the message and ends the process with a failure status.
[[noreturn]] void die(const std::string& message);

}  // namespace qm::startup
