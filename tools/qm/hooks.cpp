// The verbs the agents' hooks run. They never fail an agent's turn for want
// of a pane: outside tmux there is nothing to record.
#include <iostream>
#include <unistd.h>

#include "core/attention/queue.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "tools/qm/check.hpp"
#include "tools/qm/chime.hpp"
#include "tools/qm/store.hpp"
#include "tools/qm/tmx.hpp"
#include "tools/qm/verbs.hpp"

namespace qm::tool::verb {

namespace {

// Long agent messages are cut here; the owed list shows a preview.
constexpr size_t message_limit = 16 * 1024;
// Cap for the tool name, the tool detail and each task status.
constexpr size_t detail_limit = 120;
// A tool name, the folder and each task of a plan: none is near this long,
// so a longer one is cut rather than let crowd out the rest of the record.
constexpr size_t field_limit = 4096;

// Hooks always get the agent's JSON; take it even when unused so the agent
// never meets a closed pipe.
void drain_stdin() {
    // Reads only when stdin is not a terminal, so running a hook by hand does not block waiting
    // for input.
    if (!::isatty(0)) (void)read_stdin();
}

// There are three outcomes. A bad --pane is an error. A pane from --pane or TMUX_PANE is returned.
// Otherwise the result is an empty optional that callers treat as success. An invalid TMUX_PANE
// counts as absent, not as an error.
Result<std::optional<std::string>> hook_pane(const Args& a) {
    if (auto p = a.value("--pane")) {
        if (!valid_pane_id(*p)) return fail("not a pane id: " + shown(*p));
        return std::optional<std::string>(*p);
    }
    if (auto p = env_nonempty("TMUX_PANE"); p && valid_pane_id(*p)) return std::optional<std::string>(*p);
    drain_stdin();
    std::cerr << "qm: not inside a tmux pane; nothing recorded\n";
    return std::optional<std::string>();
}

json::Json payload_of(std::string_view text) {
    auto t = trim(text);
    // Anything that does not start with '{', or does not parse as an object, becomes a null Json;
    // str_field then answers empty for every key.
    if (t.empty() || t.front() != '{') return json::Json();
    auto j = json::parse(t);
    return j && j->is_object() ? *j : json::Json();
}

std::string str_field(const json::Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    // Answers empty for a non-object, a missing key or a value that is not a string.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cuts at a character boundary at or before `limit` bytes.
std::string cut(std::string s, size_t limit) {
    if (s.size() <= limit) return s;
    // The ellipsis adds three bytes past the cut. "héllo!" with limit 5: é takes two bytes, so
    // utf8_floor gives 5 and the result is "héll…".
    s.resize(utf8_floor(s, limit));
    return s + "…";
}

// With no newline, find gives npos and the whole text is kept.
std::string first_line(std::string_view s) { return std::string(trim(s.substr(0, s.find('\n')))); }

// The last assistant text in a transcript of JSON lines.
std::string transcript_last_message(const std::string& path) {
    auto text = files::read_optional(path);
    if (!text) return {};
    std::string last;
    for (const auto& line : split_lines(*text)) {
        // A cheap substring test skips most lines before any JSON is parsed.
        if (line.find("\"assistant\"") == std::string::npos) continue;
        auto j = json::parse(line);
        if (!j || !j->is_object() || str_field(*j, "type") != "assistant") continue;
        auto m = j->find("message");
        if (m == j->end() || !m->is_object()) continue;
        auto c = m->find("content");
        if (c == m->end()) continue;
        std::string joined;
        // content is either a string or an array of parts. Only parts of type "text" are kept,
        // joined by newlines.
        if (c->is_string()) joined = c->get<std::string>();
        else if (c->is_array())
            for (const auto& part : *c)
                if (str_field(part, "type") == "text") {
                    if (!joined.empty()) joined += "\n";
                    joined += str_field(part, "text");
                }
        // A later non-blank assistant message replaces an earlier one, so the last one in the file
        // wins.
        if (!trim(joined).empty()) last = joined;
    }
    return last;
}

void pane_place(const std::string& pane, std::string& window, std::string& cwd) {
    // The path comes before the name, so a TAB inside the window name stays in window. On failure,
    // or when there is no TAB, both outputs are left as they were.
    auto r = tmux_format(pane, "#{pane_current_path}\t#{?@name,#{@name},#W}");
    if (!r) return;
    auto tab = r->find('\t');
    if (tab == std::string::npos) return;
    cwd = r->substr(0, tab);
    window = r->substr(tab + 1);
}

// Under one lock, this appends the stop event, drops the pane's progress record, then merges into
// the owed entry.
Status record_finish(const std::string& pane, std::string message) {
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    int64_t ts = store::now();
    if (auto s = store::append(pane, store::ev_stop, ts); !s) return s;
    std::string key = store::pane_key(pane);
    if (auto s = store::remove("progress/" + key + ".json"); !s) return s;
    store::OwedEntry e;
    auto old = store::read_owed(pane);
    // An existing entry keeps its since, so age counts from the first finish still unanswered.
    if (old) e = *old;
    else e.since = ts;
    e.pane = pane;
    e.kind = store::ev_stop;
    // A blank new message, window or folder keeps the old value. A new entry takes whatever there
    // is, even empty.
    if (!trim(message).empty() || !old) e.message = cut(std::move(message), message_limit);
    std::string window, cwd;
    pane_place(pane, window, cwd);
    if (!window.empty() || !old) e.window = window;
    if (!cwd.empty() || !old) e.cwd = cwd;
    // The verdict is recomputed from the message that ends up stored, which may be the old one.
    auto v = local_check(e.message);
    e.verdict = v.verdict;
    e.why = v.why;
    if (auto s = store::write_owed(e); !s) return s;
    // The banner is sent only after the entry is written. It falls back to the pane id for a title
    // and to "finished" for text, and the first line is cut to 200 bytes.
    chime::announce(pane, false, e.window.empty() ? pane : e.window, e.message.empty() ? "finished" : cut(first_line(e.message), 200));
    return {};
}

// Text with TABs and line breaks flattened: it goes into TAB-separated lines.
std::string one_line(std::string_view s) {
    // Unlike door.cpp's flat, the text is trimmed first.
    std::string out(trim(s));
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string tool_detail(const json::Json& input) {
    // The first non-blank key in this order wins: an input with both command and description shows
    // its command.
    for (const char* key : {"file_path", "path", "command", "pattern", "url", "query", "description", "prompt"}) {
        std::string v = str_field(input, key);
        if (!trim(v).empty()) return cut(first_line(v), detail_limit);
    }
    return {};
}

// The progress record, never larger than a reader takes: a reader ignores a
// bigger file whole, so the pane would stop showing as working. Texts are cut
// first; a plan still too long keeps its counts and the tasks from the top
// that fit.
std::string progress_record(json::Json prog) {
    std::string out = json::dump(prog) + "\n";
    if (out.size() <= attention::queue::max_progress_bytes) return out;
    json::Json* items = nullptr;
    if (prog["todos"].is_object() && prog["todos"].contains("items") && prog["todos"]["items"].is_array())
        items = &prog["todos"]["items"];
    if (!items) {
        prog["todos"] = json::Json();
    } else {
        json::Json all = std::move(*items);
        *items = json::Json::array();
        // room is the byte limit minus the record with an empty items array and its newline;
        // std::min keeps it from going below zero. Each task costs its size plus one for a comma.
        // With room 39 and 20-byte tasks, one fits, leaving 18, and the second stops the loop.
        size_t room = attention::queue::max_progress_bytes - std::min(attention::queue::max_progress_bytes, json::dump(prog).size() + 1);
        for (auto& item : all) {
            std::string one = json::dump(item);
            if (one.size() + 1 > room) break;  // with its comma
            room -= one.size() + 1;
            items->push_back(std::move(item));
        }
    }
    out = json::dump(prog) + "\n";
    if (out.size() <= attention::queue::max_progress_bytes) return out;
    // The record can still be too big, for example from a long folder or detail, so the whole plan
    // is dropped and only the other fields remain.
    prog["todos"] = json::Json();
    return json::dump(prog) + "\n";
}

json::Json todos_of(const json::Json& input) {
    auto it = input.is_object() ? input.find("todos") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_array()) return json::Json();
    json::Json items = json::Json::array();
    uint32_t done = 0;
    json::Json doing;
    for (const auto& t : *it) {
        std::string status = str_field(t, "status");
        std::string content = str_field(t, "content");
        if (status == "completed") ++done;
        // doing is the first in-progress task, by its activeForm when that is set, else by its
        // content. total counts every task, whatever its status.
        if (status == "in_progress" && doing.is_null()) {
            std::string active = str_field(t, "activeForm");
            doing = json::text(cut(active.empty() ? content : active, field_limit));
        }
        json::Json item = json::Json::object();
        item["content"] = json::text(cut(content, field_limit));
        item["status"] = json::text(cut(status, detail_limit));
        items.push_back(std::move(item));
    }
    json::Json todos = json::Json::object();
    todos["total"] = static_cast<uint32_t>(items.size());
    todos["done"] = done;
    todos["doing"] = doing;
    todos["items"] = std::move(items);
    return todos;
}

}  // namespace

Status hook_stop(const Args& a) {
    auto pane = hook_pane(a);
    if (!pane) return pane.error();
    if (!*pane) return {};
    auto payload = payload_of(read_stdin());
    // When the payload has no message, the last assistant text is read from the transcript file it
    // names.
    std::string message = str_field(payload, "last_assistant_message");
    if (trim(message).empty()) {
        std::string transcript = str_field(payload, "transcript_path");
        if (!transcript.empty()) message = transcript_last_message(transcript);
    }
    return record_finish(**pane, message);
}

Status hook_codex_notify(const Args& a) {
    auto pane = hook_pane(a);
    if (!pane) return pane.error();
    // The JSON comes from the last argument, or from stdin when there is none.
    std::string text = a.pos.empty() ? read_stdin() : a.pos.back();
    auto j = json::parse(trim(text));
    // The parse comes before the pane check, so malformed input fails even outside tmux. Only
    // agent-turn-complete events are recorded.
    if (!j || !j->is_object()) return fail("not a JSON object: " + (j ? std::string("wrong shape") : j.error()));
    if (!*pane || str_field(*j, "type") != "agent-turn-complete") return {};
    return record_finish(**pane, str_field(*j, "last-assistant-message"));
}

Status hook_input(const Args& a) {
    auto pane = hook_pane(a);
    if (!pane) return pane.error();
    if (!*pane) return {};
    std::string in = read_stdin();
    auto payload = payload_of(in);
    // Input that is not a JSON object is taken whole, trimmed, as the question; an object without
    // "message" gives an empty question.
    std::string question = payload.is_object() ? str_field(payload, "message") : std::string(trim(in));
    // Stored bounded, as the finish hook stores its message: readers poll it.
    question = cut(std::move(question), message_limit);
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    const std::string& p = **pane;
    // The question is written before the input event is appended, so a reader that sees the event
    // finds its text.
    if (auto s = store::write("asking/" + store::pane_key(p), question + "\n"); !s) return s;
    if (auto s = store::append(p, store::ev_input, store::now()); !s) return s;
    std::string window, cwd;
    pane_place(p, window, cwd);
    chime::announce(p, true, window.empty() ? p : window, question.empty() ? "needs you" : cut(first_line(question), 200));
    return {};
}

Status hook_unsent(const Args& a) {
    auto pane = hook_pane(a);
    if (!pane) return pane.error();
    if (!*pane) return {};
    // Flattening keeps the record on one line of three TAB-separated fields: stamp, pane, text.
    // The same stamp goes on the event.
    std::string text = cut(one_line(read_stdin()), message_limit);
    if (text.empty()) return fail("no text on standard input");
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    const std::string& p = **pane;
    int64_t ts = store::now();
    std::string line = std::to_string(ts) + "\t" + p + "\t" + text + "\n";
    if (auto s = store::write("unsent/" + store::pane_key(p), line); !s) return s;
    return store::append(p, store::ev_unsent, ts);
}

namespace {

// The pane waits for nobody and no longer works; with `owed`, it is owed
// nothing either.
Status forget_pane(const Args& a, bool owed) {
    // stdin is drained first, whether or not a pane is found.
    drain_stdin();
    auto pane = hook_pane(a);
    if (!pane) return pane.error();
    if (!*pane) return {};
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    const std::string& p = **pane;
    std::string key = store::pane_key(p);
    // The order is release, then progress, then owed when asked. A failing step stops the later
    // ones.
    if (auto s = store::release(p, store::now()); !s) return s;
    if (auto s = store::remove("progress/" + key + ".json"); !s) return s;
    return owed ? store::remove("owed/" + key + ".json") : Status{};
}

}  // namespace

// A new prompt answers whatever was owed, so the owed record goes too. A plain release keeps it.
Status hook_prompt(const Args& a) { return forget_pane(a, true); }
Status hook_release(const Args& a) { return forget_pane(a, false); }

Status hook_progress(const Args& a) {
    auto pane = hook_pane(a);
    if (!pane) return pane.error();
    if (!*pane) return {};
    auto payload = payload_of(read_stdin());
    const std::string& p = **pane;
    std::string rel = "progress/" + store::pane_key(p) + ".json";
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    int64_t ts = store::now();
    // tool_input is taken only from an object payload; otherwise the detail and plan come out
    // empty.
    json::Json input = payload.is_object() && payload.contains("tool_input") ? payload["tool_input"] : json::Json();
    std::string tool = cut(str_field(payload, "tool_name"), detail_limit);
    json::Json todos = tool == "TodoWrite" ? todos_of(input) : json::Json();
    if (todos.is_null())
        if (auto old = store::read(rel))
            if (auto j = json::parse(trim(*old)); j && j->is_object() && j->contains("todos")) todos = (*j)["todos"];
    std::string detail = tool_detail(input);
    std::string cwd = cut(str_field(payload, "cwd"), field_limit);
    // "ts" leads the line: readers find the stamp as `"ts":<digits>,`.
    json::Json prog = json::Json::object();
    prog["ts"] = ts;
    prog["tool"] = tool.empty() ? json::Json() : json::text(tool);
    prog["detail"] = detail.empty() ? json::Json() : json::text(detail);
    prog["cwd"] = cwd.empty() ? json::Json() : json::text(cwd);
    prog["todos"] = todos;
    if (auto s = store::write(rel, progress_record(std::move(prog))); !s) return s;
    // A working agent waits for nobody: its question was answered.
    return store::release(p, ts);
}

}  // namespace qm::tool::verb
