#include "core/attention/records.hpp"

namespace qm::attention {

namespace {

using json::Json;

Result<std::string> str(const Json& v) { return json::read_string(v); }
Result<bool> boolean(const Json& v) { return json::read_bool(v); }
Result<int64_t> i64(const Json& v) { return json::read_i64(v); }
Result<uint32_t> u32(const Json& v) { return json::read_u32(v); }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json list_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

}  // namespace

Result<TodoItem> read_todo_item(const Json& v) {
    TodoItem out;
    json::Record r("TodoItem", 2);
    r.required("content", out.content, str).required("status", out.status, str);
    if (auto s = r.read(v); !s) return s;
    return out;
}

Result<Todos> read_todos(const Json& v) {
    Todos out;
    json::Record r("Todos", 3);
    r.required("total", out.total, u32).required("done", out.done, u32).optional("doing", out.doing, str);
    r.defaulted("items", out.items, [](const Json& j) { return json::read_vec<TodoItem>(j, read_todo_item); });
    if (auto s = r.read(v); !s) return s;
    return out;
}

Result<Progress> read_progress(const Json& v) {
    Progress out;
    json::Record r("Progress", 5);
    r.optional("tool", out.tool, str).optional("detail", out.detail, str).optional("cwd", out.cwd, str);
    r.optional("todos", out.todos, read_todos).optional("ts", out.ts, i64);
    if (auto s = r.read(v); !s) return s;
    return out;
}

Result<Waiting> read_waiting(const Json& v) {
    Waiting out;
    json::Record r("Waiting", 11);
    r.required("pane", out.pane, str).required("ordinal", out.ordinal, u32).required("kind", out.kind, str);
    r.required("glyph", out.glyph, str).required("since", out.since, i64).required("age", out.age, i64);
    r.required("colour", out.colour, str).required("window", out.window, str).required("cwd", out.cwd, str);
    r.optional("asking", out.asking, str).optional("progress", out.progress, read_progress);
    if (auto s = r.read(v); !s) return s;
    return out;
}

Result<Owed> read_owed(const Json& v) {
    Owed out;
    json::Record r("Owed", 6);
    r.required("pane", out.pane, str).required("kind", out.kind, str).required("since", out.since, i64);
    r.required("age", out.age, i64).required("window", out.window, str).required("cwd", out.cwd, str);
    r.defaulted("message", out.message, str).defaulted("queued", out.queued, boolean);
    r.defaulted("verdict", out.verdict, str).defaulted("why", out.why, str);
    if (auto s = r.read(v); !s) return s;
    return out;
}

Json to_json(const TodoItem& v) { return Json{{"content", v.content}, {"status", v.status}}; }

Json to_json(const Todos& v) {
    Json out = Json::object();
    out["total"] = v.total;
    out["done"] = v.done;
    out["doing"] = opt(v.doing);
    out["items"] = list_of(v.items);
    return out;
}

Json to_json(const Progress& v) {
    Json out = Json::object();
    out["tool"] = opt(v.tool);
    out["detail"] = opt(v.detail);
    out["cwd"] = opt(v.cwd);
    out["todos"] = v.todos ? to_json(*v.todos) : Json(nullptr);
    out["ts"] = v.ts ? Json(*v.ts) : Json(nullptr);
    return out;
}

Json to_json(const Waiting& v) {
    Json out = Json::object();
    out["pane"] = v.pane;
    out["ordinal"] = v.ordinal;
    out["kind"] = v.kind;
    out["glyph"] = v.glyph;
    out["since"] = v.since;
    out["age"] = v.age;
    out["colour"] = v.colour;
    out["window"] = v.window;
    out["cwd"] = v.cwd;
    out["asking"] = opt(v.asking);
    out["progress"] = v.progress ? to_json(*v.progress) : Json(nullptr);
    return out;
}

Json to_json(const Owed& v) {
    Json out = Json::object();
    out["pane"] = v.pane;
    out["kind"] = v.kind;
    out["since"] = v.since;
    out["age"] = v.age;
    out["window"] = v.window;
    out["cwd"] = v.cwd;
    out["message"] = v.message;
    out["queued"] = v.queued;
    out["verdict"] = v.verdict;
    out["why"] = v.why;
    return out;
}

Json to_json(const OutputDevice& v) {
    Json out = Json::object();
    out["uid"] = v.uid;
    out["name"] = v.name;
    out["is_default"] = v.is_default;
    return out;
}

Json to_json(const std::vector<Waiting>& v) { return list_of(v); }
Json to_json(const std::vector<Owed>& v) { return list_of(v); }
Json to_json(const std::vector<OutputDevice>& v) { return list_of(v); }

}  // namespace qm::attention
