// One row per command the web UI may call: its name, where it runs, its
// handler and the keys the handler takes. The rows' readers hand each
// handler its arguments already read; the handler calls the module that owns
// the work and answers its result.
#include <array>
#include <type_traits>
#include <vector>

#include "app/surface.hpp"
#include "core/attention/attention.hpp"
#include "core/state/fs.hpp"
#include "core/attention/grid.hpp"
#include "core/state/index.hpp"
#include "core/attention/judge.hpp"
#include "core/tmux/pin.hpp"
#include "core/project/preflight.hpp"
#include "core/state/registry.hpp"
#include "core/workspace/spawn.hpp"
#include "core/base/text.hpp"
#include "core/install/entry.hpp"
#include "core/tmux/tmux.hpp"
#include "core/tmux/workspace_windows.hpp"

// The records the commands read, and how their lists are named.
namespace qm::args {

// Workspaces read through their own from_json. list_name lets a handler take
// std::vector<state::Workspace>, as import_workspaces does, and names that list in the declared
// type.
template <>
struct Wire<state::Workspace> {
    static constexpr std::string_view name = "Workspace";
    static constexpr std::string_view list_name = "array of Workspace";
    static Result<state::Workspace> read(const Json& v) { return state::Workspace::from_json(v); }
};

// Its list_name is what lets sync_window_names declare its `entries` key as a vector of these
// records.
template <>
struct Wire<state::NameEntry> {
    static constexpr std::string_view name = "NameEntry";
    static constexpr std::string_view list_name = "array of NameEntry";
    static Result<state::NameEntry> read(const Json& v) { return state::NameEntry::from_json(v); }
};

// This has no list_name, so a vector of preflight requests cannot be declared:
// Wire<std::vector<T>> reads Wire<T>::list_name and would not compile.
template <>
struct Wire<project::preflight::PreflightRequest> {
    static constexpr std::string_view name = "PreflightRequest";
    static Result<project::preflight::PreflightRequest> read(const Json& v) { return project::preflight::read_preflight_request(v); }
};

template <>
struct Wire<project::preflight::CreateRemoteRequest> {
    static constexpr std::string_view name = "CreateRemoteRequest";
    static Result<project::preflight::CreateRemoteRequest> read(const Json& v) {
        return project::preflight::read_create_remote_request(v);
    }
};

}  // namespace qm::args

namespace qm::surface {

namespace {

using R = Result<Json>;
using Names = std::vector<std::string>;

// Aliases used only in the rows table, so that each row stays on one line.
constexpr auto M = Runs::main;
constexpr auto A = Runs::async;
constexpr auto B = Runs::blocking;

// is_vector selects the array branch in encode. Only std::vector counts, so any other class falls
// through to the to_json branch.
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

// A value as the wire writes it: a record by its owner's to_json, a list as
// an array, a text with invalid UTF-8 replaced, a number or boolean as it is.
template <class T>
Json encode(const T& v) {
    // Strings go through json::text before any other check, so a std::string never reaches the
    // to_json branch.
    if constexpr (std::is_same_v<T, std::string>) {
        return json::text(v);
    } else if constexpr (is_vector<T>) {
        // Each element is encoded by these same rules. A vector of records becomes an array of
        // their to_json objects, and a vector of vectors becomes an array of arrays.
        Json out = Json::array();
        for (const auto& item : v) out.push_back(encode(item));
        return out;
    } else if constexpr (std::is_class_v<T>) {
        // to_json is an unqualified call, so it is also looked up in the record's own namespace. A
        // record type with no to_json fails to compile here rather than at run time.
        return to_json(v);
    } else {
        // Numbers and booleans are wrapped as they are; for example, a uint8_t of 40 becomes the
        // JSON number 40.
        return Json(v);
    }
}

// A called operation's result as the call's answer: its error text as it is,
// or its value encoded; an operation that answers nothing answers null.
template <class T>
R answer(Result<T> r) {
    // The error text passes through unchanged, so the UI sees exactly what the owning module
    // wrote.
    if (!r) return fail(std::move(r.error()));
    // A Result<void> carries no value, so its success answers JSON null.
    if constexpr (std::is_void_v<T>)
        return Json();
    else
        return encode(*r);
}

// --- set-up (the installer reads the environment and the disk afresh each call)

R setup_status(const Ctx&) { return encode(install::io::screen_status()); }

// `with` arrives as a list already read from a JSON array of strings. One non-string element fails
// the call before screen_preview runs.
R setup_preview(const Ctx&, Names with) { return answer(install::io::screen_preview(with)); }

// The fingerprint is read as a plain string and is passed to screen_install untouched.
R setup_install(const Ctx&, Names with, std::string fingerprint) {
    return answer(install::io::screen_install(with, fingerprint));
}

R uninstall_preview(const Ctx&) { return answer(install::io::screen_uninstall_preview()); }

R uninstall_apply(const Ctx&) { return answer(install::io::screen_uninstall()); }

// --- workspaces

R list_workspaces(const Ctx& c) { return answer(state::registry::list(*c.db)); }

// The record arrives already read by Wire<state::Workspace>, so a malformed workspace fails under
// the key `workspace` before the registry is touched.
R save_workspace(const Ctx& c, state::Workspace w) { return answer(state::registry::save_one(*c.db, w)); }

R delete_workspace(const Ctx& c, std::string id) { return answer(state::registry::delete_one(*c.db, id)); }

// The whole array is read before the handler runs. One bad element fails the call under
// `workspaces`, and import is never called.
R import_workspaces(const Ctx& c, std::vector<state::Workspace> list) { return answer(state::registry::import(*c.db, list)); }

// --- workspace windows

R launch_workspace(const Ctx& c, std::string id, bool focus) {
    // The registry calls take *c.db; the workspace helpers here take c.db itself.
    return answer(workspace::launch_from_dashboard(c.db, id, focus, *c.terminal));
}

R kill_workspace(const Ctx&, std::string session) { return answer(tmux::kill_workspace(session)); }

R add_pane(const Ctx& c, std::string id, std::string agent) {
    // The dashboard passes std::nullopt and tmux::FullSpan::none for the options it does not
    // offer. The call is tagged dashboard_origin and given change_wait_secs.
    return answer(workspace::add_pane(c.db, id, agent, std::nullopt, tmux::FullSpan::none,
                                      workspace::dashboard_origin, workspace::change_wait_secs));
}

// index is read as a usize by Wire<uint64_t>, so a value the reader refuses fails under `index`
// before drop_pane runs.
R drop_pane(const Ctx& c, std::string id, uint64_t index) {
    return answer(workspace::drop_pane(c.db, id, index, workspace::dashboard_origin, workspace::change_wait_secs));
}

// state::Layout::parse turns any text into a layout, so this call never fails over the layout text
// itself.
R set_layout(const Ctx& c, std::string id, std::string text) {
    // Any text is a layout here: unknown names mean tiled.
    return answer(workspace::set_layout(c.db, id, state::Layout::parse(text), workspace::dashboard_origin,
                                        workspace::change_wait_secs));
}

// The return of tmux::sync_window_names is not inspected, so this command answers null whatever
// happens inside.
R sync_window_names(const Ctx&, std::vector<state::NameEntry> entries) {
    tmux::sync_window_names(entries);
    return Json();
}

// --- project preflight

R run_project_preflight(const Ctx&, project::preflight::PreflightRequest req) {
    // run_preflight's return is encoded directly, without going through answer's error branch.
    return encode(project::preflight::run_preflight(req));
}

R create_project_remote(const Ctx&, project::preflight::CreateRemoteRequest req) {
    return answer(project::preflight::create_project_remote_inner(req));
}

// --- folder lister

R list_dir(const Ctx&, std::string input, std::optional<std::string> base) {
    // base is optional: an absent key and a null value both reach list_dir as std::nullopt.
    return answer(state::fs::list_dir(input, base));
}

// Same arguments as list_dir: the input text plus an optional base, where absent or null means
// none.
R create_dir(const Ctx&, std::string input, std::optional<std::string> base) {
    return answer(state::fs::create_dir(input, base));
}

// --- pending create and launch queue

R take_pending_creates(const Ctx& c) { return answer(state::index::take_pending_creates_inner(*c.db)); }

R take_pending_launches(const Ctx& c) { return answer(state::index::take_pending_launches_inner(*c.db)); }

// workspaceId and error are both optional, so a call may carry either, both or neither.
// finish_create_inner decides which combinations it accepts.
R finish_create(const Ctx& c, std::string id, std::optional<std::string> workspace_id,
                std::optional<std::string> error) {
    return answer(state::index::finish_create_inner(*c.db, id, workspace_id, error));
}

// An absent or null error reaches finish_launch_inner as std::nullopt.
R finish_launch(const Ctx& c, std::string id, std::optional<std::string> error) {
    return answer(state::index::finish_launch_inner(*c.db, id, error));
}

// --- tmux windows and the pinned side window

R list_windows(const Ctx&) { return answer(tmux::list_windows()); }

R pin_set(const Ctx& c, std::string window) { return answer(tmux::pin_set(window, *c.terminal)); }

R pin_clear(const Ctx& c) { return answer(tmux::pin_clear(*c.terminal)); }

// There are three possible answers: the lookup's error, null when nothing is pinned, or an object
// holding the pinned window's `window` and `name`.
R pin_status(const Ctx&) {
    auto pin = tmux::pin_status();
    if (!pin) return fail(std::move(pin.error()));
    // The value is itself optional: an empty one means no pin, and it is answered as null, not as
    // an error.
    if (!*pin) return Json();
    Json out = Json::object();
    // Both fields go through json::text, the same way encode handles strings.
    out["window"] = json::text((*pin)->window);
    out["name"] = json::text((*pin)->name);
    return out;
}

R focus_terminal(const Ctx& c) { return answer(tmux::focus_terminal(*c.terminal)); }

// --- attention

R attention_list(const Ctx&) { return answer(attention::list()); }

R attention_board(const Ctx& c) { return answer(attention::board(*c.db)); }

R attention_grid(const Ctx& c) { return answer(attention::grid(*c.db)); }

R attention_owed(const Ctx&) { return answer(attention::owed()); }

R attention_owed_dismiss(const Ctx&, std::string pane) { return answer(attention::owed_dismiss(pane)); }

R attention_reply(const Ctx&, std::string pane, std::string text) { return answer(attention::reply(pane, text)); }

R attention_goto(const Ctx&, std::string pane) { return answer(attention::goto_pane(pane)); }

R attention_volume(const Ctx&) { return answer(attention::volume()); }

// level is a u8, so a number above 255 fails in the reader under `level`. Values from 0 to 255
// reach set_volume unchanged.
R attention_set_volume(const Ctx&, uint8_t level) { return answer(attention::set_volume(level)); }

R attention_mute_remaining(const Ctx&) { return answer(attention::mute_remaining()); }

// minutes is a u32, so any number above 4294967295 fails before set_mute runs.
R attention_set_mute(const Ctx&, uint32_t minutes) { return answer(attention::set_mute(minutes)); }

R attention_device(const Ctx&) { return answer(attention::device()); }

R attention_devices(const Ctx&) { return answer(attention::devices()); }

R attention_set_device(const Ctx&, std::string uid) { return answer(attention::set_device(uid)); }

// --- question check

// The backend named by the text, or "unknown backend {}" with the text quoted.
Result<attention::judge::Backend> backend_named(const std::string& text) {
    // parse gives an empty optional for a name it does not know. That becomes the call's error,
    // with the text quoted by debug_quote.
    auto b = attention::judge::parse(text);
    if (!b) return fail("unknown backend " + debug_quote(text));
    return *b;
}

// After a change the answer is the status read afresh.
R judge_answer(const Status& changed) {
    // A failed change answers its own error and skips reading the status.
    if (!changed) return changed.error();
    // After a successful change, the status is read again rather than built from the change, so
    // the answer shows what judge now holds.
    return encode(attention::judge::status_json());
}

R judge_status(const Ctx&) { return encode(attention::judge::status_json()); }

// Each judge setter resolves the backend name first, so an unknown name fails before any setting
// is changed.
R judge_set_backend(const Ctx&, std::string name) {
    auto b = backend_named(name);
    if (!b) return b.error();
    return judge_answer(attention::judge::set_backend(*b));
}

// The key arrives as args::Secret, so a wrongly typed value is reported by its JSON kind only.
// Only key.text reaches set_key.
R judge_set_key(const Ctx&, std::string name, args::Secret key) {
    auto b = backend_named(name);
    if (!b) return b.error();
    return judge_answer(attention::judge::set_key(*b, key.text));
}

R judge_clear_key(const Ctx&, std::string name) {
    auto b = backend_named(name);
    if (!b) return b.error();
    return judge_answer(attention::judge::clear_key(*b));
}

// Each row names its handler and then, in order, the keys for the handler's parameters after Ctx.
// For example, finish_create's three keys feed id, workspace_id and error. Rows with no keys pass
// only the Ctx.
const std::array rows{
    command<list_workspaces>("list_workspaces", M),
    command<save_workspace, "workspace">("save_workspace", M),
    command<delete_workspace, "id">("delete_workspace", M),
    command<import_workspaces, "workspaces">("import_workspaces", M),
    command<launch_workspace, "workspaceId", "focus">("launch_workspace", M),
    command<kill_workspace, "session">("kill_workspace", M),
    command<add_pane, "workspaceId", "agentId">("add_pane", M),
    command<drop_pane, "workspaceId", "index">("drop_pane", M),
    command<set_layout, "workspaceId", "layout">("set_layout", M),
    command<list_windows>("list_windows", A),
    command<sync_window_names, "entries">("sync_window_names", A),
    command<pin_set, "window">("pin_set", M),
    command<pin_clear>("pin_clear", M),
    command<pin_status>("pin_status", A),
    command<focus_terminal>("focus_terminal", M),
    command<run_project_preflight, "req">("run_project_preflight", M),
    command<create_project_remote, "req">("create_project_remote", M),
    command<list_dir, "input", "base">("list_dir", M),
    command<create_dir, "input", "base">("create_dir", M),
    command<take_pending_creates>("take_pending_creates", A),
    command<take_pending_launches>("take_pending_launches", A),
    command<finish_create, "id", "workspaceId", "error">("finish_create", M),
    command<finish_launch, "id", "error">("finish_launch", M),
    command<attention_list>("attention_list", A),
    command<attention_board>("attention_board", A),
    command<attention_grid>("attention_grid", A),
    command<attention_owed>("attention_owed", A),
    command<attention_owed_dismiss, "pane">("attention_owed_dismiss", M),
    command<attention_reply, "pane", "text">("attention_reply", M),
    command<attention_goto, "pane">("attention_goto", M),
    command<attention_volume>("attention_volume", A),
    command<attention_set_volume, "level">("attention_set_volume", M),
    command<attention_mute_remaining>("attention_mute_remaining", A),
    command<attention_set_mute, "minutes">("attention_set_mute", M),
    command<attention_device>("attention_device", A),
    command<attention_devices>("attention_devices", A),
    command<attention_set_device, "uid">("attention_set_device", M),
    command<judge_status>("judge_status", M),
    command<judge_set_backend, "backend">("judge_set_backend", M),
    command<judge_set_key, "backend", "key">("judge_set_key", M),
    command<judge_clear_key, "backend">("judge_clear_key", M),
    command<setup_status>("setup_status", M),
    command<setup_preview, "with">("setup_preview", B),
    command<setup_install, "with", "fingerprint">("setup_install", B),
    command<uninstall_preview>("uninstall_preview", B),
    command<uninstall_apply>("uninstall_apply", B),
};

}  // namespace

// The span views the static array, so the table lasts for the whole program and is never copied.
std::span<const Command> table() { return rows; }

}  // namespace qm::surface
