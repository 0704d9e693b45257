#pragma once
// The attention state directory as the tool writes it. Every file is replaced
// whole through a sibling temp file and a rename, so a reader sees the old
// content or the new one; writers take one lock so appends to the log are
// never lost between two hooks firing at once.
//
//   queue               event log: "<unix seconds>\t<pane>\t<event>\n"
//   asking/<id>         the question of a pane waiting for input
//   unsent/<id>         "<unix seconds>\t<pane>\t<typed text>\n"
//   progress/<id>.json  one line: {"ts":..,"tool":..,"detail":..,"cwd":..,"todos":..}
//   owed/<id>.json      a finished pane still owed a reply (the tool's own record)
//   mute, volume, device  chime settings
//
// <id> is the pane id without its "%".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::tool::store {

inline constexpr const char* log_name = "queue";
inline constexpr const char* lock_name = ".qm.lock";

// Event names the log carries besides the finishing ones.
inline constexpr const char* ev_release = "release";
inline constexpr const char* ev_unsent = "unsent";
inline constexpr const char* ev_input = "input";
inline constexpr const char* ev_stop = "stop";

std::string dir();
std::string path(std::string_view rel);
std::string pane_key(std::string_view pane);
int64_t now();

// How long a writer waits for another's lock before it gives up: the
// variable QM_LOCK_WAIT_MS (milliseconds) when set, else 5 s. A hook must
// never hang its agent, nor a door call the app, on a stuck holder.
inline constexpr int64_t default_lock_wait_ms = 5000;

// Exclusive lock on the directory's lock file for the life of the object.
class Lock {
public:
    static Result<Lock> take();

private:
    explicit Lock(files::Fd fd) : fd_(std::move(fd)) {}
    files::Fd fd_;
};

// Whole file, none when missing, unreadable or empty.
std::optional<std::string> read(std::string_view rel);
// The event log for a rewrite: empty when it does not exist yet; any other
// failure to read it is an error, so a rewrite never drops what it could not read.
Result<std::string> read_log();
Status write(std::string_view rel, std::string_view bytes);
// Missing is fine.
Status remove(std::string_view rel);

// The standing event of a pane after folding the log; none when the pane has
// no entry since its last release.
std::optional<std::string> standing(std::string_view log, std::string_view pane);

// The log cut to what its fold still reads: per pane, after its last
// release, the first line and the first line of its most urgent event.
std::string compact(std::string_view log);

// Appends one event for the pane (the caller holds the lock).
Status append(std::string_view pane, std::string_view event, int64_t ts);

// Forgets the pane's queue entry and its question and unsent reply.
Status release(std::string_view pane, int64_t ts);

// Owed record kept by the tool.
struct OwedEntry {
    std::string pane;
    std::string kind;
    int64_t since = 0;
    std::string window;
    std::string cwd;
    std::string message;
    std::string verdict;
    std::string why;
};
json::Json owed_to_json(const OwedEntry& e);
std::optional<OwedEntry> owed_from_json(const json::Json& j);
std::optional<OwedEntry> read_owed(std::string_view pane);
std::vector<OwedEntry> all_owed();
Status write_owed(const OwedEntry& e);

}  // namespace qm::tool::store
