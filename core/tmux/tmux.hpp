#pragma once
// The one way the system runs tmux: every call goes to the private server
// (-L quiltmark) with the UTF-8 locale set, plus the read-only questions asked
// of that server and the text helpers that build pane command lines.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/state/names.hpp"

namespace qm::tmux {

// Fixed names of the private server.
inline constexpr const char* socket_name = host::tmux_socket;
inline constexpr const char* main_session = "quiltmark";
// The main session as a target: a bare "quiltmark" would also match
// "quiltmark-pin" by prefix.
inline constexpr const char* main_target = "=quiltmark";
inline constexpr const char* pin_session = "quiltmark-pin";
inline constexpr const char* pin_target = "=quiltmark-pin";
// Session-scoped commands whose -t takes a pane (set-option, set-hook,
// display-message) need the trailing colon for "=" to mean an exact session.
inline constexpr const char* main_scope = "=quiltmark:";
inline constexpr const char* pin_scope = "=quiltmark-pin:";
// The session's own windows; the saved record's name rules keep workspaces
// off them.
using state::idle_window;
using state::scratch_window;

// tmux user options the system reads or writes. Window scope unless noted.
namespace opt {
inline constexpr const char* name = "@name";                      // display name of a window
inline constexpr const char* layout = "@qm_layout";               // tiled | columns | rows | custom
inline constexpr const char* size_layout = "@qm_size_layout";     // layout saved before a resize
inline constexpr const char* size_pane = "@qm_size_pane";
inline constexpr const char* size_panes = "@qm_size_panes";
inline constexpr const char* size_cache_base = "@qm_size_cache_base";
inline constexpr const char* size_skip_grow = "@qm_size_skip_grow";
inline constexpr const char* no_reap = "@qm_no_reap";             // exempts from idle reaping
inline constexpr const char* viewing = "@qm_viewing";
inline constexpr const char* snapback = "@qm_snapback";
inline constexpr const char* lazy_cmd = "@qm_lazy_cmd";           // pane scope
inline constexpr const char* lazy_cwd = "@qm_lazy_cwd";           // pane scope
inline constexpr const char* extra = "@qm_extra";                 // pane scope
inline constexpr const char* pane = "@qm_pane";                   // pane scope: what the pane is, see PaneMark
inline constexpr const char* pin = "@qm_pin";                     // global: pinned window id
inline constexpr const char* pin_session = "@qm_pin_session";     // global
inline constexpr const char* pin_roam = "@qm_pin_roam";           // global
inline constexpr const char* pin_term = "@qm_pin_term";           // global
inline constexpr const char* roam_term = "@qm_roam_term";         // global
inline constexpr const char* cycle = "@qm_cycle";                 // global
}  // namespace opt

// One window of the main session as the idle reaper sees it.
struct ReapCandidate {
    std::string name;
    bool active = false;
    bool no_reap = false;
    bool operator==(const ReapCandidate&) const = default;
};

// What a workspace pane is: its place in the saved record and the agent
// the record gives it there. Each pane carries it (option `@qm_pane`, as
// "<place>:<agent id>") from its launch or addition on, and a drop renumbers
// the panes after the one it kills, so a pane can be told from its
// neighbours even when the record and the window have gone apart.
struct PaneMark {
    size_t place = 0;
    std::string agent_id;
    std::string text() const { return std::to_string(place) + ":" + agent_id; }
    static std::optional<PaneMark> parse(std::string_view text);
    bool operator==(const PaneMark&) const = default;
};

struct PaneSize {
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const PaneSize&) const = default;
};

// A text as one tmux argument. tmux reads a final ';' of any argument as the
// end of a command (so "api;" would arrive as "api"); an escaped one stays.
// Every runner below passes each argument through it, so callers hand over
// names, paths and messages as they are.
std::string tmux_literal(std::string_view text);

// The process description of one tmux command: program, -L socket, the
// arguments (each made literal), locale. Probes and callers that need the raw
// exit status build on it.
proc::Cmd tmux_cmd(std::vector<std::string> args);

// Several commands in one tmux client, separated by ";" words. tmux runs them
// in order and stops at the first that fails.
proc::Cmd chain_cmd(const std::vector<std::vector<std::string>>& cmds);

// One command of a sequence run with `run_steps`.
struct Step {
    std::vector<std::string> args;
    // Its failure is dropped and the commands after it still run.
    bool ignored = false;
    // Skipped when the nearest command before it that has no such mark
    // failed or was skipped (a pane's marking after the split that makes it).
    bool needs_previous = false;
    // Asked only after the command failed: false means it was not needed
    // after all (its target is gone), and the failure is dropped.
    std::function<bool()> needed;
};

// Runs the commands with the meaning of one tmux call each, in order: the
// first failing command that is not ignored ends the run with the runner's
// text for that command alone, and the ones after it do not run. They go to
// tmux as one chain (or, past what one client carries, as few as hold them)
// that prints a mark after every command, so a stop is
// located without running anything twice: the command that stopped the chain
// runs once more on its own (for its exact text, or to go on when it is
// ignored), and the rest follows as a new chain. A chain that tmux rejects
// before running anything so falls back to one command at a time. Answers the
// standard output of every command, none for one that failed or was skipped.
// Commands that end the client (detach, kill-server) do not belong in a chain.
Result<std::vector<std::optional<std::string>>> run_steps(const std::vector<Step>& steps);

// Tests only: run another program (a failure-injecting wrapper) in place of
// the platform's tmux; the empty text restores it.
void set_program_override(std::string program);

// Runs tmux with the arguments; answers stdout when it exits 0. Errors:
// "tmux [..]: <os error>" when it cannot start, "tmux [..] failed: <stderr>".
Result<std::string> tmux(std::initializer_list<std::string_view> args);
Result<std::string> tmux_v(const std::vector<std::string>& args);

// A global option's trimmed value; none when empty, unset or on failure.
std::optional<std::string> gopt(std::string_view name);

// "=quiltmark:=<name>": a workspace window by exact name.
std::string window_target(std::string_view name);

// Probes: they never fail; a tmux that cannot start reads as "nothing there".
bool meta_exists();
bool session_exists();
bool window_exists(std::string_view name);
Result<std::vector<std::string>> list_windows();
size_t window_pane_count(std::string_view name);
Result<std::vector<PaneSize>> pane_sizes(std::string_view name);
std::vector<ReapCandidate> reap_candidates();
// Parses one line of the reaper listing; exposed for the reaper's own tests.
std::optional<ReapCandidate> parse_reap_line(std::string_view line);
std::optional<uint64_t> window_content_hash(std::string_view name);
uint64_t window_rss_mb(std::string_view name);
// The pinned window id while pinned (option set and pin session alive).
std::optional<std::string> pin_window();
// Whether the pane sits in the pinned window while pinned.
bool in_pinned_window(std::string_view pane);

// Text helpers.
// The shell line of a pane: the escaped program and arguments, blank-separated.
std::string pane_cmd(std::string_view program, const std::vector<std::string>& args);
// A workspace's folder as its panes get it: trimmed and home-expanded; a
// folder that exists is taken byte for byte, otherwise trailing quotes and
// semicolons (pasted junk) are dropped too. None when nothing is left.
std::optional<std::string> sanitize_cwd(std::string_view cwd);
bool lazy_panes_enabled();

// Doubles every '#', so tmux shows the text as it is where it reads a format.
std::string escape_format(std::string_view text);

}  // namespace qm::tmux
