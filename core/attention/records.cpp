#include "core/attention/records.hpp"

namespace qm::attention {

namespace {

using json::Json;

// Short names for the json library's value readers, so each fields line stays brief.
Result<std::string> str(const Json& v) { return json::read_string(v); }
Result<bool> boolean(const Json& v) { return json::read_bool(v); }
Result<int64_t> i64(const Json& v) { return json::read_i64(v); }
Result<uint32_t> u32(const Json& v) { return json::read_u32(v); }

// Needs a to_json overload for T. The overloads declared in records.hpp serve Waiting, Owed and
// OutputDevice.
template <class T>
Json list_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

Result<std::vector<TodoItem>> todo_items(const Json& j) { return json::read_vec<TodoItem>(j, read_todo_item); }

}  // namespace

// Each record's fields once, in order, for the reader and the writer alike:
// its key, its member and how its value reads.
void fields(json::record_of<TodoItem> auto& v, auto& f) {
    f.required("content", v.content, str).required("status", v.status, str);
}

void fields(json::record_of<Todos> auto& v, auto& f) {
    f.required("total", v.total, u32).required("done", v.done, u32).optional("doing", v.doing, str);
    f.defaulted("items", v.items, todo_items);
}

void fields(json::record_of<Progress> auto& v, auto& f) {
    f.optional("tool", v.tool, str).optional("detail", v.detail, str).optional("cwd", v.cwd, str);
    f.optional("todos", v.todos, read_todos).optional("ts", v.ts, i64);
}

void fields(json::record_of<Waiting> auto& v, auto& f) {
    f.required("pane", v.pane, str).required("ordinal", v.ordinal, u32).required("kind", v.kind, str);
    f.required("glyph", v.glyph, str).required("since", v.since, i64).required("age", v.age, i64);
    f.required("colour", v.colour, str).required("window", v.window, str).required("cwd", v.cwd, str);
    // The progress field reads as a full Progress. queue.cpp keeps a progress file only when its
    // entry passes read_waiting, so this reader also decides which progress files reach the list.
    f.optional("asking", v.asking, str).optional("progress", v.progress, read_progress);
}

void fields(json::record_of<Owed> auto& v, auto& f) {
    f.required("pane", v.pane, str).required("kind", v.kind, str).required("since", v.since, i64);
    f.required("age", v.age, i64).required("window", v.window, str).required("cwd", v.cwd, str);
    f.defaulted("message", v.message, str).defaulted("queued", v.queued, boolean);
    f.defaulted("verdict", v.verdict, str).defaulted("why", v.why, str);
}

void fields(json::record_of<OutputDevice> auto& v, auto& f) {
    f.required("uid", v.uid, str).required("name", v.name, str).required("is_default", v.is_default, boolean);
}

Result<TodoItem> read_todo_item(const Json& v) { return json::read_record<TodoItem>(v, "TodoItem"); }
Result<Todos> read_todos(const Json& v) { return json::read_record<Todos>(v, "Todos"); }
Result<Progress> read_progress(const Json& v) { return json::read_record<Progress>(v, "Progress"); }
// queue.cpp's write_entry calls this on each entry that carries progress, before adding it to the
// list.
Result<Waiting> read_waiting(const Json& v) { return json::read_record<Waiting>(v, "Waiting"); }
Result<Owed> read_owed(const Json& v) { return json::read_record<Owed>(v, "Owed"); }

Json to_json(const TodoItem& v) { return json::write_record(v); }
Json to_json(const Todos& v) { return json::write_record(v); }
Json to_json(const Progress& v) { return json::write_record(v); }
Json to_json(const Waiting& v) { return json::write_record(v); }
Json to_json(const Owed& v) { return json::write_record(v); }
Json to_json(const OutputDevice& v) { return json::write_record(v); }

Json to_json(const std::vector<Waiting>& v) { return list_of(v); }
Json to_json(const std::vector<Owed>& v) { return list_of(v); }
Json to_json(const std::vector<OutputDevice>& v) { return list_of(v); }

}  // namespace qm::attention
