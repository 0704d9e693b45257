#pragma once
// Attention records and queries: the waiting list read back from the queue
// text, and every change of attention state or question about it that goes
// through the qm tool's attention door. Nothing here writes the attention
// state directory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace qm::attention {

struct TodoItem {
    std::string content;
    std::string status;
    bool operator==(const TodoItem&) const = default;
};

struct Todos {
    uint32_t total = 0;
    uint32_t done = 0;
    std::optional<std::string> doing;
    std::vector<TodoItem> items;
    bool operator==(const Todos&) const = default;
};

// A working agent's progress as its hook writes it; every field may be absent.
struct Progress {
    std::optional<std::string> tool;
    std::optional<std::string> detail;
    std::optional<std::string> cwd;
    std::optional<Todos> todos;
    std::optional<int64_t> ts;
    bool operator==(const Progress&) const = default;
};

// One pane of the waiting list.
struct Waiting {
    std::string pane;
    uint32_t ordinal = 0;  // 1, 2, ... for queue entries; 0 for a working entry
    std::string kind;
    std::string glyph;
    int64_t since = 0;
    int64_t age = 0;
    std::string colour;
    std::string window;
    std::string cwd;
    std::optional<std::string> asking;
    std::optional<Progress> progress;
    bool operator==(const Waiting&) const = default;
};

// A finished agent pane still owed a reply, as the door lists it.
struct Owed {
    std::string pane;
    std::string kind;
    int64_t since = 0;
    int64_t age = 0;
    std::string window;
    std::string cwd;
    std::string message;
    bool queued = false;
    std::string verdict;  // "NEEDS", "FYI" or empty
    std::string why;
    bool operator==(const Owed&) const = default;
};

// An audio output device the chime can use.
struct OutputDevice {
    std::string uid;
    std::string name;
    bool is_default = false;
    bool operator==(const OutputDevice&) const = default;
};

// Readers with the wire error texts ("missing field `pane`", ...).
Result<TodoItem> read_todo_item(const json::Json& v);
Result<Todos> read_todos(const json::Json& v);
Result<Progress> read_progress(const json::Json& v);
Result<Waiting> read_waiting(const json::Json& v);
Result<Owed> read_owed(const json::Json& v);
// A progress file's text: one JSON object of the Progress shape, else none.
std::optional<Progress> progress_of_text(std::string_view text);

// Writers: every field, in field order, absent optionals as null.
json::Json to_json(const TodoItem& v);
json::Json to_json(const Todos& v);
json::Json to_json(const Progress& v);
json::Json to_json(const Waiting& v);
json::Json to_json(const Owed& v);
json::Json to_json(const OutputDevice& v);
json::Json to_json(const std::vector<Waiting>& v);
json::Json to_json(const std::vector<Owed>& v);
json::Json to_json(const std::vector<OutputDevice>& v);

// The waiting list (queue::list read back). The error reads
// "the queue list is not the shape the board reads: {}".
Result<std::vector<Waiting>> list();
// The same reading over a given queue text.
Result<std::vector<Waiting>> list_from_text(std::string_view text);

// How long a door verb run for the app waits for the attention state's lock.
inline constexpr int door_lock_wait_ms = 300;
// The door process: the program door::hook_qm names, LC_CTYPE set, and the
// arguments "attention" "door"; each verb appends its own.
proc::Cmd door_cmd();
// Runs "attention door <words...>", feeding `input` on stdin when given (the
// null device otherwise). The value is the tool's standard output.
Result<std::string> run_verb(const std::vector<std::string>& words,
                             const std::optional<std::string>& input = std::nullopt);

// The verbs. Pane ids and reply texts go to the tool exactly as given.
Result<std::vector<Owed>> owed();
Status owed_dismiss(const std::string& pane);
Status reply(const std::string& pane, const std::string& text);
Status goto_pane(const std::string& pane);  // the door verb "goto"
Result<uint32_t> mute_remaining();          // seconds of silence left, 0 = not muted
Status set_mute(uint32_t minutes);          // 0 = off
Result<std::string> device();               // the chosen device's uid, or "auto"
Result<std::vector<OutputDevice>> devices();
Status set_device(const std::string& uid);
Result<uint8_t> volume();
Status set_volume(uint8_t level);

// Parsers of the door's answers, exposed for the qm tool and tests.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);
std::vector<OutputDevice> parse_devices(std::string_view text);

}  // namespace qm::attention
