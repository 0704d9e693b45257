// One row per command the web UI may call: its name, where it runs, and the
// small function that reads its arguments and calls the module that owns it.
#include <array>

#include "app/surface.hpp"
#include "core/fs.hpp"
#include "core/index.hpp"
#include "core/preflight.hpp"
#include "core/registry.hpp"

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

// --- workspaces

R list_workspaces(const Ctx& c, const Args&) {
    auto list = registry::list(*c.db);
    if (!list) return fail(list.error());
    return list_json(*list);
}

R save_workspace(const Ctx& c, const Args& a) {
    auto w = args::required<Workspace>(a, "workspace", Workspace::from_json);
    if (!w) return fail(w.error());
    if (auto r = registry::save_one(*c.db, *w); !r) return fail(r.error());
    return Json();
}

R delete_workspace(const Ctx& c, const Args& a) {
    auto id = args::string(a, "id");
    if (!id) return fail(id.error());
    auto deleted = registry::delete_one(*c.db, *id);
    if (!deleted) return fail(deleted.error());
    return *deleted;
}

R import_workspaces(const Ctx& c, const Args& a) {
    auto list = args::required<std::vector<Workspace>>(
        a, "workspaces", [](const Json& v) { return json::read_vec<Workspace>(v, Workspace::from_json); });
    if (!list) return fail(list.error());
    auto n = registry::import(*c.db, *list);
    if (!n) return fail(n.error());
    return static_cast<uint64_t>(*n);
}

// --- project preflight

R run_project_preflight(const Ctx&, const Args& a) {
    auto req = args::required<preflight::PreflightRequest>(a, "req", preflight::read_preflight_request);
    if (!req) return fail(req.error());
    return to_json(preflight::run_preflight(*req));
}

R create_project_remote(const Ctx&, const Args& a) {
    auto req = args::required<preflight::CreateRemoteRequest>(a, "req", preflight::read_create_remote_request);
    if (!req) return fail(req.error());
    auto url = preflight::create_project_remote_inner(*req);
    if (!url) return fail(url.error());
    return *url;
}

// --- folder lister

R list_dir(const Ctx&, const Args& a) {
    auto input = args::string(a, "input");
    if (!input) return fail(input.error());
    auto base = args::opt_string(a, "base");
    if (!base) return fail(base.error());
    auto listing = fs::list_dir(*input, *base);
    if (!listing) return fail(listing.error());
    return to_json(*listing);
}

R create_dir(const Ctx&, const Args& a) {
    auto input = args::string(a, "input");
    if (!input) return fail(input.error());
    auto base = args::opt_string(a, "base");
    if (!base) return fail(base.error());
    auto made = fs::create_dir(*input, *base);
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
    auto id = args::string(a, "id");
    if (!id) return fail(id.error());
    auto workspace_id = args::opt_string(a, "workspaceId");
    if (!workspace_id) return fail(workspace_id.error());
    auto error = args::opt_string(a, "error");
    if (!error) return fail(error.error());
    if (auto r = index::finish_create_inner(*c.db, *id, *workspace_id, *error); !r) return fail(r.error());
    return Json();
}

R finish_launch(const Ctx& c, const Args& a) {
    auto id = args::string(a, "id");
    if (!id) return fail(id.error());
    auto error = args::opt_string(a, "error");
    if (!error) return fail(error.error());
    if (auto r = index::finish_launch_inner(*c.db, *id, *error); !r) return fail(r.error());
    return Json();
}

const std::array<Command, 46> rows{{
    {"list_workspaces", M, list_workspaces},
    {"save_workspace", M, save_workspace},
    {"delete_workspace", M, delete_workspace},
    {"import_workspaces", M, import_workspaces},
    {"launch_workspace", M, nullptr},
    {"kill_workspace", M, nullptr},
    {"add_pane", M, nullptr},
    {"drop_pane", M, nullptr},
    {"set_layout", M, nullptr},
    {"list_windows", A, nullptr},
    {"sync_window_names", A, nullptr},
    {"pin_set", M, nullptr},
    {"pin_clear", M, nullptr},
    {"pin_status", A, nullptr},
    {"focus_terminal", M, nullptr},
    {"run_project_preflight", M, run_project_preflight},
    {"create_project_remote", M, create_project_remote},
    {"list_dir", M, list_dir},
    {"create_dir", M, create_dir},
    {"take_pending_creates", A, take_pending_creates},
    {"take_pending_launches", A, take_pending_launches},
    {"finish_create", M, finish_create},
    {"finish_launch", M, finish_launch},
    {"attention_list", A, nullptr},
    {"attention_board", A, nullptr},
    {"attention_grid", A, nullptr},
    {"attention_owed", A, nullptr},
    {"attention_owed_dismiss", M, nullptr},
    {"attention_reply", M, nullptr},
    {"attention_goto", M, nullptr},
    {"attention_volume", A, nullptr},
    {"attention_set_volume", M, nullptr},
    {"attention_mute_remaining", A, nullptr},
    {"attention_set_mute", M, nullptr},
    {"attention_device", A, nullptr},
    {"attention_devices", A, nullptr},
    {"attention_set_device", M, nullptr},
    {"judge_status", M, nullptr},
    {"judge_set_backend", M, nullptr},
    {"judge_set_key", M, nullptr},
    {"judge_clear_key", M, nullptr},
    // The set-up commands arrive with the installer.
    {"setup_status", M, nullptr},
    {"setup_preview", B, nullptr},
    {"setup_install", B, nullptr},
    {"uninstall_preview", B, nullptr},
    {"uninstall_apply", B, nullptr},
}};

}  // namespace

std::span<const Command> table() { return rows; }

}  // namespace qm::surface
