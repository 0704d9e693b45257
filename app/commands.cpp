// One row per command the web UI may call: its name, where it runs, and the
// small function that reads its arguments and calls the module that owns it.
#include <array>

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

namespace qm::surface {

namespace {

using args::Args;
using R = Result<Json>;

constexpr auto M = Runs::main;
constexpr auto A = Runs::async;
constexpr auto B = Runs::blocking;

// A list of records as a JSON array.
template <class T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

// An operation that answers nothing: null, or its error text.
R done(const Status& s) {
    if (!s) return fail(s.error());
    return Json();
}

// --- set-up (the installer reads the environment and the disk afresh each call)

R setup_status(const Ctx&, const Args&) { return install::to_json(install_io::screen_status()); }

std::vector<std::string> component_names(args::Reader& in) {
    return in.required<std::vector<std::string>>(
        "with", [](const Json& v) { return json::read_vec<std::string>(v, json::read_string); });
}

R setup_preview(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto names = component_names(in);
    if (!in) return fail(in.error());
    auto v = install_io::screen_preview(names);
    if (!v) return fail(v.error());
    return install::to_json(*v);
}

R setup_install(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto names = component_names(in);
    auto fingerprint = in.string("fingerprint");
    if (!in) return fail(in.error());
    auto v = install_io::screen_install(names, fingerprint);
    if (!v) return fail(v.error());
    return install_io::to_json(*v);
}

R uninstall_preview(const Ctx&, const Args&) {
    auto v = install_io::screen_uninstall_preview();
    if (!v) return fail(v.error());
    return install::to_json(*v);
}

R uninstall_apply(const Ctx&, const Args&) {
    auto v = install_io::screen_uninstall();
    if (!v) return fail(v.error());
    return install::to_json(*v);
}

// --- workspaces

R list_workspaces(const Ctx& c, const Args&) {
    auto list = registry::list(*c.db);
    if (!list) return fail(list.error());
    return list_json(*list);
}

R save_workspace(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto w = in.required<Workspace>("workspace", Workspace::from_json);
    if (!in) return fail(in.error());
    if (auto r = registry::save_one(*c.db, w); !r) return fail(r.error());
    return Json();
}

R delete_workspace(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("id");
    if (!in) return fail(in.error());
    auto deleted = registry::delete_one(*c.db, id);
    if (!deleted) return fail(deleted.error());
    return *deleted;
}

R import_workspaces(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto list = in.required<std::vector<Workspace>>(
        "workspaces", [](const Json& v) { return json::read_vec<Workspace>(v, Workspace::from_json); });
    if (!in) return fail(in.error());
    auto n = registry::import(*c.db, list);
    if (!n) return fail(n.error());
    return static_cast<uint64_t>(*n);
}

// --- workspace windows

R launch_workspace(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("workspaceId");
    auto focus = in.boolean("focus");
    if (!in) return fail(in.error());
    return done(workspace::launch_from_dashboard(c.db, id, focus));
}

R kill_workspace(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto session = in.string("session");
    if (!in) return fail(in.error());
    return done(tmux::kill_workspace(session));
}

R add_pane(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("workspaceId");
    auto agent = in.string("agentId");
    if (!in) return fail(in.error());
    auto change = workspace::add_pane(c.db, id, agent, std::nullopt, tmux::FullSpan::none, workspace::dashboard_origin,
                                  workspace::change_wait_secs);
    if (!change) return fail(change.error());
    return to_json(*change);
}

R drop_pane(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("workspaceId");
    auto index = in.usize("index");
    if (!in) return fail(in.error());
    auto change = workspace::drop_pane(c.db, id, index, workspace::dashboard_origin, workspace::change_wait_secs);
    if (!change) return fail(change.error());
    return to_json(*change);
}

R set_layout(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("workspaceId");
    auto text = in.string("layout");
    if (!in) return fail(in.error());
    // Any text is a layout here: unknown names mean tiled.
    auto applied = workspace::set_layout(c.db, id, Layout::parse(text), workspace::dashboard_origin,
                                     workspace::change_wait_secs);
    if (!applied) return fail(applied.error());
    return *applied;
}

R sync_window_names(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto entries = in.required<std::vector<NameEntry>>(
        "entries", [](const Json& v) { return json::read_vec<NameEntry>(v, NameEntry::from_json); });
    if (!in) return fail(in.error());
    tmux::sync_window_names(entries);
    return Json();
}

// --- project preflight

R run_project_preflight(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto req = in.required<preflight::PreflightRequest>("req", preflight::read_preflight_request);
    if (!in) return fail(in.error());
    return to_json(preflight::run_preflight(req));
}

R create_project_remote(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto req = in.required<preflight::CreateRemoteRequest>("req", preflight::read_create_remote_request);
    if (!in) return fail(in.error());
    auto url = preflight::create_project_remote_inner(req);
    if (!url) return fail(url.error());
    return *url;
}

// --- folder lister

R list_dir(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto input = in.string("input");
    auto base = in.opt_string("base");
    if (!in) return fail(in.error());
    auto listing = fs::list_dir(input, base);
    if (!listing) return fail(listing.error());
    return to_json(*listing);
}

R create_dir(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto input = in.string("input");
    auto base = in.opt_string("base");
    if (!in) return fail(in.error());
    auto made = fs::create_dir(input, base);
    if (!made) return fail(made.error());
    return *made;
}

// --- pending create and launch queue

R take_pending_creates(const Ctx& c, const Args&) {
    auto rows = index::take_pending_creates_inner(*c.db);
    if (!rows) return fail(rows.error());
    return list_json(*rows);
}

R take_pending_launches(const Ctx& c, const Args&) {
    auto rows = index::take_pending_launches_inner(*c.db);
    if (!rows) return fail(rows.error());
    return list_json(*rows);
}

R finish_create(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("id");
    auto workspace_id = in.opt_string("workspaceId");
    auto error = in.opt_string("error");
    if (!in) return fail(in.error());
    if (auto r = index::finish_create_inner(*c.db, id, workspace_id, error); !r) return fail(r.error());
    return Json();
}

R finish_launch(const Ctx& c, const Args& a) {
    args::Reader in(a);
    auto id = in.string("id");
    auto error = in.opt_string("error");
    if (!in) return fail(in.error());
    if (auto r = index::finish_launch_inner(*c.db, id, error); !r) return fail(r.error());
    return Json();
}


// --- tmux windows and the pinned side window

R list_windows(const Ctx&, const Args&) {
    auto names = tmux::list_windows();
    if (!names) return fail(names.error());
    Json out = Json::array();
    for (const auto& n : *names) out.push_back(json::text(n));
    return out;
}

R pin_set(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto window = in.string("window");
    if (!in) return fail(in.error());
    return done(tmux::pin_set(window));
}

R pin_clear(const Ctx&, const Args&) { return done(tmux::pin_clear()); }

R pin_status(const Ctx&, const Args&) {
    auto pin = tmux::pin_status();
    if (!pin) return fail(pin.error());
    if (!*pin) return Json();
    Json out = Json::object();
    out["window"] = json::text((*pin)->window);
    out["name"] = json::text((*pin)->name);
    return out;
}

R focus_terminal(const Ctx&, const Args&) { return done(tmux::focus_terminal()); }

// --- attention

R attention_list(const Ctx&, const Args&) {
    auto rows = attention::list();
    if (!rows) return fail(rows.error());
    return attention::to_json(*rows);
}

R attention_board(const Ctx& c, const Args&) {
    auto board = attention::board(*c.db);
    if (!board) return fail(board.error());
    return attention::to_json(*board);
}

R attention_grid(const Ctx& c, const Args&) {
    auto windows = attention::grid(*c.db);
    if (!windows) return fail(windows.error());
    return attention::to_json(*windows);
}

R attention_owed(const Ctx&, const Args&) {
    auto rows = attention::owed();
    if (!rows) return fail(rows.error());
    return attention::to_json(*rows);
}

R attention_owed_dismiss(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto pane = in.string("pane");
    if (!in) return fail(in.error());
    return done(attention::owed_dismiss(pane));
}

R attention_reply(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto pane = in.string("pane");
    auto text = in.string("text");
    if (!in) return fail(in.error());
    return done(attention::reply(pane, text));
}

R attention_goto(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto pane = in.string("pane");
    if (!in) return fail(in.error());
    return done(attention::goto_pane(pane));
}

R attention_volume(const Ctx&, const Args&) {
    auto v = attention::volume();
    if (!v) return fail(v.error());
    return *v;
}

R attention_set_volume(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto level = in.u8("level");
    if (!in) return fail(in.error());
    return done(attention::set_volume(level));
}

R attention_mute_remaining(const Ctx&, const Args&) {
    auto secs = attention::mute_remaining();
    if (!secs) return fail(secs.error());
    return *secs;
}

R attention_set_mute(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto minutes = in.u32("minutes");
    if (!in) return fail(in.error());
    return done(attention::set_mute(minutes));
}

R attention_device(const Ctx&, const Args&) {
    auto uid = attention::device();
    if (!uid) return fail(uid.error());
    return json::text(*uid);
}

R attention_devices(const Ctx&, const Args&) {
    auto list = attention::devices();
    if (!list) return fail(list.error());
    return attention::to_json(*list);
}

R attention_set_device(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto uid = in.string("uid");
    if (!in) return fail(in.error());
    return done(attention::set_device(uid));
}

// --- question check

// The backend named by the text, or "unknown backend {}" with the text quoted.
Result<judge::Backend> backend_named(const std::string& text) {
    auto b = judge::parse(text);
    if (!b) return fail("unknown backend " + debug_quote(text));
    return *b;
}

R judge_status(const Ctx&, const Args&) { return judge::to_json(judge::status_json()); }

R judge_set_backend(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto name = in.string("backend");
    if (!in) return fail(in.error());
    auto b = backend_named(name);
    if (!b) return fail(b.error());
    if (auto r = judge::set_backend(*b); !r) return fail(r.error());
    return judge::to_json(judge::status_json());
}

R judge_set_key(const Ctx&, const Args& a) {
    auto name = args::string(a, "backend");
    if (!name) return fail(name.error());
    auto key = args::string(a, "key");
    // The key is a secret: an error names what was wrong, never the value.
    if (!key) {
        const Json* given = args::find(a, "key");
        if (!given) return fail(key.error());
        return fail(args::invalid("key", a.cmd, "invalid type: " + json::kind(*given) + ", expected a string"));
    }
    auto b = backend_named(*name);
    if (!b) return fail(b.error());
    if (auto r = judge::set_key(*b, *key); !r) return fail(r.error());
    return judge::to_json(judge::status_json());
}

R judge_clear_key(const Ctx&, const Args& a) {
    args::Reader in(a);
    auto name = in.string("backend");
    if (!in) return fail(in.error());
    auto b = backend_named(name);
    if (!b) return fail(b.error());
    if (auto r = judge::clear_key(*b); !r) return fail(r.error());
    return judge::to_json(judge::status_json());
}

const std::array<Command, 46> rows{{
    {"list_workspaces", M, list_workspaces},
    {"save_workspace", M, save_workspace},
    {"delete_workspace", M, delete_workspace},
    {"import_workspaces", M, import_workspaces},
    {"launch_workspace", M, launch_workspace},
    {"kill_workspace", M, kill_workspace},
    {"add_pane", M, add_pane},
    {"drop_pane", M, drop_pane},
    {"set_layout", M, set_layout},
    {"list_windows", A, list_windows},
    {"sync_window_names", A, sync_window_names},
    {"pin_set", M, pin_set},
    {"pin_clear", M, pin_clear},
    {"pin_status", A, pin_status},
    {"focus_terminal", M, focus_terminal},
    {"run_project_preflight", M, run_project_preflight},
    {"create_project_remote", M, create_project_remote},
    {"list_dir", M, list_dir},
    {"create_dir", M, create_dir},
    {"take_pending_creates", A, take_pending_creates},
    {"take_pending_launches", A, take_pending_launches},
    {"finish_create", M, finish_create},
    {"finish_launch", M, finish_launch},
    {"attention_list", A, attention_list},
    {"attention_board", A, attention_board},
    {"attention_grid", A, attention_grid},
    {"attention_owed", A, attention_owed},
    {"attention_owed_dismiss", M, attention_owed_dismiss},
    {"attention_reply", M, attention_reply},
    {"attention_goto", M, attention_goto},
    {"attention_volume", A, attention_volume},
    {"attention_set_volume", M, attention_set_volume},
    {"attention_mute_remaining", A, attention_mute_remaining},
    {"attention_set_mute", M, attention_set_mute},
    {"attention_device", A, attention_device},
    {"attention_devices", A, attention_devices},
    {"attention_set_device", M, attention_set_device},
    {"judge_status", M, judge_status},
    {"judge_set_backend", M, judge_set_backend},
    {"judge_set_key", M, judge_set_key},
    {"judge_clear_key", M, judge_clear_key},
    {"setup_status", M, setup_status},
    {"setup_preview", B, setup_preview},
    {"setup_install", B, setup_install},
    {"uninstall_preview", B, uninstall_preview},
    {"uninstall_apply", B, uninstall_apply},
}};

}  // namespace

std::span<const Command> table() { return rows; }

}  // namespace qm::surface
