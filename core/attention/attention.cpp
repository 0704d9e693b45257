#include "core/attention/attention.hpp"

#include <charconv>

#include "core/attention/door.hpp"
#include "core/base/host.hpp"
#include "core/attention/queue.hpp"
#include "core/base/text.hpp"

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

std::string stderr_text(const proc::Output& o) { return std::string(trim(lossy_utf8(o.err))); }

// Runs a verb that takes no input; a non-success exit is `failure(stderr)`.
template <class F>
Result<std::string> run_plain(std::vector<std::string> words, F&& failure) {
    proc::Cmd c = door_cmd();
    c.args.insert(c.args.end(), words.begin(), words.end());
    c.input = proc::Input::null;
    auto r = proc::run(c);
    if (!r) return fail("could not run qm attention door: " + r.error());
    if (!r->ok()) return fail(failure(stderr_text(*r)));
    return std::move(r->out);
}

}  // namespace

Result<TodoItem> read_todo_item(const Json& v) {
    TodoItem out;
    json::Record r("TodoItem", 2);
    r.required("content", out.content, str).required("status", out.status, str);
    if (auto s = r.read(v); !s) return fail(s.error());
    return out;
}

Result<Todos> read_todos(const Json& v) {
    Todos out;
    json::Record r("Todos", 3);
    r.required("total", out.total, u32).required("done", out.done, u32).optional("doing", out.doing, str);
    r.defaulted("items", out.items, [](const Json& j) { return json::read_vec<TodoItem>(j, read_todo_item); });
    if (auto s = r.read(v); !s) return fail(s.error());
    return out;
}

Result<Progress> read_progress(const Json& v) {
    Progress out;
    json::Record r("Progress", 5);
    r.optional("tool", out.tool, str).optional("detail", out.detail, str).optional("cwd", out.cwd, str);
    r.optional("todos", out.todos, read_todos).optional("ts", out.ts, i64);
    if (auto s = r.read(v); !s) return fail(s.error());
    return out;
}

std::optional<Progress> progress_of_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto p = read_progress(*parsed);
    if (!p) return std::nullopt;
    return std::move(*p);
}

Result<Waiting> read_waiting(const Json& v) {
    Waiting out;
    json::Record r("Waiting", 11);
    r.required("pane", out.pane, str).required("ordinal", out.ordinal, u32).required("kind", out.kind, str);
    r.required("glyph", out.glyph, str).required("since", out.since, i64).required("age", out.age, i64);
    r.required("colour", out.colour, str).required("window", out.window, str).required("cwd", out.cwd, str);
    r.optional("asking", out.asking, str).optional("progress", out.progress, read_progress);
    if (auto s = r.read(v); !s) return fail(s.error());
    return out;
}

Result<Owed> read_owed(const Json& v) {
    Owed out;
    json::Record r("Owed", 6);
    r.required("pane", out.pane, str).required("kind", out.kind, str).required("since", out.since, i64);
    r.required("age", out.age, i64).required("window", out.window, str).required("cwd", out.cwd, str);
    r.defaulted("message", out.message, str).defaulted("queued", out.queued, boolean);
    r.defaulted("verdict", out.verdict, str).defaulted("why", out.why, str);
    if (auto s = r.read(v); !s) return fail(s.error());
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

Result<std::vector<Waiting>> list_from_text(std::string_view text) {
    auto bad = [](const std::string& why) { return fail("the queue list is not the shape the board reads: " + why); };
    auto parsed = json::parse(text);
    if (!parsed) return bad(parsed.error());
    auto rows = json::read_vec<Waiting>(*parsed, read_waiting);
    if (!rows) return bad(rows.error());
    return std::move(*rows);
}

Result<std::vector<Waiting>> list() { return list_from_text(queue::list()); }

proc::Cmd door_cmd() {
    proc::Cmd c;
    c.program = door::hook_qm();
    c.args = {"attention", "door"};
    c.env.emplace_back("LC_CTYPE", host::tmux_locale);
    // Door verbs run on the app's main thread: a tool stuck on the state
    // lock gives up quickly instead of freezing every other command.
    c.env.emplace_back("QM_LOCK_WAIT_MS", std::to_string(door_lock_wait_ms));
    return c;
}

Result<std::string> run_verb(const std::vector<std::string>& words, const std::optional<std::string>& input) {
    proc::Cmd c = door_cmd();
    c.args.insert(c.args.end(), words.begin(), words.end());
    if (input) {
        c.input = proc::Input::bytes;
        c.input_bytes = *input;
    } else {
        c.input = proc::Input::null;
    }
    auto r = proc::run(c);
    if (!r) return fail("could not run qm attention door: " + r.error());
    // A tool that stops reading before the whole input is in failed the call,
    // whatever it answered.
    if (r->input_error) return fail("qm-attention.sh: " + *r->input_error);
    if (!r->ok()) return fail("qm-attention.sh " + words.front() + " failed: " + stderr_text(*r));
    return std::move(r->out);
}

Result<std::vector<Owed>> owed() {
    auto out = run_verb({"owed", "--json"});
    if (!out) return fail(out.error());
    auto bad = [](const std::string& why) {
        return fail("qm-attention.sh owed returned something that is not a list: " + why);
    };
    auto parsed = json::parse(*out);
    if (!parsed) return bad(parsed.error());
    auto rows = json::read_vec<Owed>(*parsed, read_owed);
    if (!rows) return bad(rows.error());
    return std::move(*rows);
}

Status owed_dismiss(const std::string& pane) {
    auto r = run_verb({"owed", "dismiss", pane});
    if (!r) return fail(r.error());
    return {};
}

Status reply(const std::string& pane, const std::string& text) {
    // The pane would get only the text before it.
    if (has_nul(text)) return fail("the reply holds a NUL byte; nothing was sent");
    auto r = run_verb({"reply", pane}, text);
    if (!r) return fail(r.error());
    return {};
}

Status goto_pane(const std::string& pane) {
    auto r = run_plain({"goto", pane}, [&](const std::string& err) { return "could not jump to " + shown(pane) + ": " + err; });
    if (!r) return fail(r.error());
    return {};
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    std::string t = lossy_utf8(text);
    std::string_view s = trim(t);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

Result<uint32_t> mute_remaining() {
    auto out = run_plain({"mute", "--raw"}, [](const std::string& err) { return "qm-attention.sh mute failed: " + err; });
    if (!out) return fail(out.error());
    auto v = parse_unsigned(*out, UINT32_MAX);
    if (!v) return fail("qm-attention.sh mute --raw did not return a number");
    return static_cast<uint32_t>(*v);
}

Status set_mute(uint32_t minutes) {
    std::vector<std::string> words{"mute"};
    words.push_back(minutes == 0 ? "off" : std::to_string(minutes));
    auto r = run_plain(std::move(words), [](const std::string& err) { return "could not set mute: " + err; });
    if (!r) return fail(r.error());
    return {};
}

Result<std::string> device() {
    auto out =
        run_plain({"device", "--raw"}, [](const std::string& err) { return "qm-attention.sh device failed: " + err; });
    if (!out) return fail(out.error());
    std::string text = lossy_utf8(*out);
    std::string uid(trim(text));
    if (uid.empty()) return fail("qm-attention.sh device --raw returned nothing");
    return uid;
}

std::vector<OutputDevice> parse_devices(std::string_view text) {
    std::vector<OutputDevice> out;
    for (const auto& line : split_lines(lossy_utf8(text))) {
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            fields.emplace_back(std::string_view(line).substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 2) continue;
        std::string_view uid = trim(fields[0]), name = trim(fields[1]);
        if (uid.empty() || name.empty()) continue;
        out.push_back({std::string(uid), std::string(name), fields.size() > 2 && trim(fields[2]) == "default"});
    }
    return out;
}

Result<std::vector<OutputDevice>> devices() {
    auto out = run_plain({"device", "--list"},
                         [](const std::string& err) { return "qm-attention.sh device --list failed: " + err; });
    if (!out) return fail(out.error());
    return parse_devices(*out);
}

Status set_device(const std::string& uid) {
    std::string wanted(trim(uid));
    if (wanted.empty()) return fail("device: want a uid or auto");
    auto r = run_plain({"device", wanted}, [](const std::string& err) { return "could not set device: " + err; });
    if (!r) return fail(r.error());
    return {};
}

Result<uint8_t> volume() {
    auto out =
        run_plain({"volume", "--raw"}, [](const std::string& err) { return "qm-attention.sh volume failed: " + err; });
    if (!out) return fail(out.error());
    auto v = parse_unsigned(*out, 255);
    if (!v) return fail("qm-attention.sh volume --raw did not return a number");
    return static_cast<uint8_t>(*v);
}

Status set_volume(uint8_t level) {
    if (level > 100) return fail("volume is 0-100, got " + std::to_string(level));
    auto r = run_plain({"volume", std::to_string(level)},
                       [](const std::string& err) { return "could not set volume: " + err; });
    if (!r) return fail(r.error());
    return {};
}

}  // namespace qm::attention
