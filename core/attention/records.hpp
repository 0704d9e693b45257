#pragma once
// The attention records as they travel between the qm tool, the queue file
// and the user interface, with the wire error texts of their readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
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

}  // namespace qm::attention
