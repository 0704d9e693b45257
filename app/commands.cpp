// One row per command the web UI may call: its name, where it runs, and the
// small function that reads its arguments and calls the module that owns it.
#include <array>

#include "app/surface.hpp"

namespace qm::surface {

namespace {

using args::Args;
using R = Result<Json>;

constexpr auto M = Runs::main;
constexpr auto A = Runs::async;
constexpr auto B = Runs::blocking;

const std::array<Command, 46> rows{{
    {"list_workspaces", M, nullptr},
    {"save_workspace", M, nullptr},
    {"delete_workspace", M, nullptr},
    {"import_workspaces", M, nullptr},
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
    {"run_project_preflight", M, nullptr},
    {"create_project_remote", M, nullptr},
    {"list_dir", M, nullptr},
    {"create_dir", M, nullptr},
    {"take_pending_creates", A, nullptr},
    {"take_pending_launches", A, nullptr},
    {"finish_create", M, nullptr},
    {"finish_launch", M, nullptr},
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
