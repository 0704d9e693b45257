#include "core/attention/records.hpp"

#include <concepts>
#include <type_traits>

namespace qm::attention {

namespace {

using json::Json;

Result<std::string> str(const Json& v) { return json::read_string(v); }
Result<bool> boolean(const Json& v) { return json::read_bool(v); }
Result<int64_t> i64(const Json& v) { return json::read_i64(v); }
Result<uint32_t> u32(const Json& v) { return json::read_u32(v); }

template <class T>
Json list_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

// Each record's fields once, in order, for the reader (a json::Record) and
// the writer below alike: its key, its member and how its value reads.
template <class R, class T>
concept record_of = std::same_as<std::remove_const_t<R>, T>;

void fields(record_of<TodoItem> auto& v, auto& f) {
    f.required("content", v.content, str).required("status", v.status, str);
}

Result<std::vector<TodoItem>> todo_items(const Json& j) { return json::read_vec<TodoItem>(j, read_todo_item); }

void fields(record_of<Todos> auto& v, auto& f) {
    f.required("total", v.total, u32).required("done", v.done, u32).optional("doing", v.doing, str);
    f.defaulted("items", v.items, todo_items);
}

void fields(record_of<Progress> auto& v, auto& f) {
    f.optional("tool", v.tool, str).optional("detail", v.detail, str).optional("cwd", v.cwd, str);
    f.optional("todos", v.todos, read_todos).optional("ts", v.ts, i64);
}

void fields(record_of<Waiting> auto& v, auto& f) {
    f.required("pane", v.pane, str).required("ordinal", v.ordinal, u32).required("kind", v.kind, str);
    f.required("glyph", v.glyph, str).required("since", v.since, i64).required("age", v.age, i64);
    f.required("colour", v.colour, str).required("window", v.window, str).required("cwd", v.cwd, str);
    f.optional("asking", v.asking, str).optional("progress", v.progress, read_progress);
}

void fields(record_of<Owed> auto& v, auto& f) {
    f.required("pane", v.pane, str).required("kind", v.kind, str).required("since", v.since, i64);
    f.required("age", v.age, i64).required("window", v.window, str).required("cwd", v.cwd, str);
    f.defaulted("message", v.message, str).defaulted("queued", v.queued, boolean);
    f.defaulted("verdict", v.verdict, str).defaulted("why", v.why, str);
}

void fields(record_of<OutputDevice> auto& v, auto& f) {
    f.required("uid", v.uid, str).required("name", v.name, str).required("is_default", v.is_default, boolean);
}

// `name` and `min_array` as json::Record takes them.
template <class T>
Result<T> read_record(const Json& v, std::string_view name, size_t min_array) {
    T out;
    json::Record r(name, min_array);
    fields(out, r);
    if (auto s = r.read(v); !s) return s.error();
    return out;
}

// The writer's side of a field table: every field, absent optionals as null.
struct Writer {
    Json out = Json::object();

    template <class T, class F>
    Writer& required(std::string_view key, const T& v, F&&) {
        out[std::string(key)] = value(v);
        return *this;
    }
    template <class T, class F>
    Writer& defaulted(std::string_view key, const T& v, F&& reader) {
        return required(key, v, reader);
    }
    template <class T, class F>
    Writer& optional(std::string_view key, const std::optional<T>& v, F&&) {
        out[std::string(key)] = v ? value(*v) : Json(nullptr);
        return *this;
    }

    template <class T>
    static Json value(const T& v) {
        if constexpr (std::is_same_v<T, std::vector<TodoItem>>) return list_of(v);
        else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) return to_json(v);
        else return Json(v);
    }
};

template <class T>
Json write_record(const T& v) {
    Writer w;
    fields(v, w);
    return std::move(w.out);
}

}  // namespace

Result<TodoItem> read_todo_item(const Json& v) { return read_record<TodoItem>(v, "TodoItem", 2); }
Result<Todos> read_todos(const Json& v) { return read_record<Todos>(v, "Todos", 3); }
Result<Progress> read_progress(const Json& v) { return read_record<Progress>(v, "Progress", 5); }
Result<Waiting> read_waiting(const Json& v) { return read_record<Waiting>(v, "Waiting", 11); }
Result<Owed> read_owed(const Json& v) { return read_record<Owed>(v, "Owed", 6); }

Json to_json(const TodoItem& v) { return write_record(v); }
Json to_json(const Todos& v) { return write_record(v); }
Json to_json(const Progress& v) { return write_record(v); }
Json to_json(const Waiting& v) { return write_record(v); }
Json to_json(const Owed& v) { return write_record(v); }
Json to_json(const OutputDevice& v) { return write_record(v); }

Json to_json(const std::vector<Waiting>& v) { return list_of(v); }
Json to_json(const std::vector<Owed>& v) { return list_of(v); }
Json to_json(const std::vector<OutputDevice>& v) { return list_of(v); }

}  // namespace qm::attention
