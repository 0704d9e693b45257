#include "core/tmux/workspace_windows.hpp"

#include <algorithm>
#include <charconv>
#include <sys/stat.h>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>
#include <utility>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/tmux/session_options.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux {

// Each tmux client costs a process start, so commands are chained with ";"
// into one client wherever the chain keeps the meaning of separate calls:
// `run_steps` locates a stop and carries on past ignored commands, and the
// one hand-made chain, a launch's first look at the session, tells its
// outcome from what it prints.

namespace {

using Args = std::vector<std::string>;
using Chain = std::vector<Args>;

void append(Chain& chain, const Chain& more) { chain.insert(chain.end(), more.begin(), more.end()); }

Result<proc::Output> run_raw(const Args& args) { return proc::run(tmux_cmd(args)); }
Result<proc::Output> run_raw(const Chain& chain) { return proc::run(chain_cmd(chain)); }

void ignore(const Args& args) { (void)run_raw(args); }

// A command whose failure ends the operation with the runner's text.
Step reported(Args args) { return {std::move(args), false, false, {}}; }

void add_ignored(std::vector<Step>& steps, Chain cmds) {
    for (auto& c : cmds) steps.push_back({std::move(c), true, false, {}});
}

// Best effort, one client: every command runs once, whatever the others do.
void ignore_all(Chain chain) {
    std::vector<Step> steps;
    add_ignored(steps, std::move(chain));
    (void)run_steps(steps);
}

// A directory as the "-c" value: tmux expands formats there.
std::string dir_arg(const std::string& dir) { return escape_format(dir); }

constexpr const char* size_options[] = {opt::size_layout, opt::size_pane, opt::size_panes, opt::size_cache_base};

Chain unset_size_cmds(const std::string& target) {
    Chain a;
    for (const char* o : size_options) a.push_back({"set-option", "-w", "-t", target, "-u", o});
    return a;
}

Chain mark_layout_cmds(const std::string& target, state::Layout layout) {
    Chain a{{"set-option", "-w", "-t", target, opt::layout, std::string(layout.name())}};
    append(a, unset_size_cmds(target));
    return a;
}

Chain global_option_cmds() {
    return {{"set-window-option", "-g", "automatic-rename", "off"},
            {"set-window-option", "-g", "allow-rename", "off"},
            {"set-window-option", "-g", "remain-on-exit", "on"}};
}

Chain hide_idle_cmds() {
    const std::string idle = window_target(idle_window);
    return {{"set-option", "-w", "-t", idle, "window-status-format", ""},
            {"set-option", "-w", "-t", idle, "window-status-current-format", ""}};
}

// Lazy marking of the window's active pane: a split without -d makes the new
// pane the active one, so no pane id round trip is needed inside a chain.
Chain lazy_mark_cmds(const std::string& target, const std::string& command_line,
                     const std::optional<std::string>& dir) {
    Chain a{{"set-option", "-p", "-t", target, opt::lazy_cmd, command_line}};
    if (dir && !dir->empty()) a.push_back({"set-option", "-p", "-t", target, opt::lazy_cwd, *dir});
    return a;
}

// What a launch reads before it changes anything, in one client: every
// window of every session (whether the main session runs, whether a terminal
// shows it, its windows; the pin session; the windows whose look overrides
// the session options clear), the pinned window, and the server's PATH.
struct SessionView {
    bool exists = false;
    bool attached = false;
    bool has_idle = false;
    bool has_window = false;
    std::optional<std::string> pin;
    std::vector<std::string> windows;  // "<session>:<index>" of every window
    std::optional<std::string> path;   // the server's global PATH
};

constexpr std::string_view window_line = "W|";
constexpr std::string_view pin_line = "P|";

Chain look_cmds() {
    // The listing fails when no server runs, which ends the chain: nothing
    // exists. The other two cannot fail once it ran.
    return {{"list-windows", "-a", "-F",
             std::string(window_line) + "#{session_attached}|#{session_name}|#{window_index}|#{window_name}"},
            {"display-message", "-p", std::string(pin_line) + "#{" + opt::pin + "}"},
            {"show-environment", "-g"}};
}

SessionView read_session_view(const std::string& out, std::string_view window) {
    SessionView v;
    bool pin_alive = false;
    for (const auto& line : split_lines(lossy_utf8(out))) {
        std::string_view l(line);
        if (l.starts_with(window_line)) {
            l.remove_prefix(window_line.size());
            auto b1 = l.find('|');
            auto b2 = b1 == std::string_view::npos ? b1 : l.find('|', b1 + 1);
            auto b3 = b2 == std::string_view::npos ? b2 : l.find('|', b2 + 1);
            if (b3 == std::string_view::npos) continue;
            auto clients = l.substr(0, b1);
            auto session = l.substr(b1 + 1, b2 - b1 - 1);
            auto name = l.substr(b3 + 1);
            v.windows.push_back(std::string(session) + ":" + std::string(l.substr(b2 + 1, b3 - b2 - 1)));
            if (session == std::string_view(pin_session)) pin_alive = true;
            if (session != main_session) continue;
            if (!v.exists) v.attached = !clients.empty() && clients != "0";
            v.exists = true;
            if (name == idle_window) v.has_idle = true;
            if (name == window) v.has_window = true;
        } else if (l.starts_with(pin_line)) {
            auto pin = trim(l.substr(pin_line.size()));
            if (!pin.empty()) v.pin = std::string(pin);
        } else if (l.starts_with("PATH=")) {
            v.path = std::string(l.substr(5));
        }
    }
    // Pinned means the option is set and the pin session still runs.
    if (!pin_alive) v.pin.reset();
    return v;
}

// The window's commands: the window, its renaming options, each further
// pane (a failing split is skipped with its marking and interim layout), the
// final layout and marks, the active pane and the display name.
void build_window(std::vector<Step>& steps, const state::LaunchSpec& spec, const std::string& target,
                  const std::optional<std::string>& dir, bool lazy, bool attached) {
    auto add = [&steps](const Chain& cmds, bool ignored, bool dependent) {
        for (const auto& c : cmds) steps.push_back({c, ignored, dependent, {}});
    };
    auto pane_text = [&](const state::PaneSpec& p) { return lazy ? lazy_placeholder(p.program) : pane_cmd(p.program, p.args); };

    Args create{"new-window", "-t", main_target, "-n", escape_format(spec.session), "-P", "-F", "#{pane_id}"};
    if (attached) create.emplace_back("-d");
    if (dir) {
        create.emplace_back("-c");
        create.push_back(dir_arg(*dir));
    }
    create.push_back(pane_text(spec.panes[0]));
    add({create}, false, false);
    const bool marked = spec.agent_ids.size() == spec.panes.size();
    // The new pane is the window's active one: marked through the window.
    auto mark = [&](size_t i) {
        return Chain{{"set-option", "-p", "-t", target, opt::pane, PaneMark{i, spec.agent_ids[i]}.text()}};
    };
    if (marked) add(mark(0), true, false);
    if (lazy) add(lazy_mark_cmds(target, pane_cmd(spec.panes[0].program, spec.panes[0].args), dir), true, false);
    add({{"set-window-option", "-t", target, "automatic-rename", "off"},
         {"set-window-option", "-t", target, "allow-rename", "off"}},
        true, false);

    for (size_t i = 1; i < spec.panes.size(); ++i) {
        const state::PaneSpec& p = spec.panes[i];
        Args split{"split-window", "-t", target, "-P", "-F", "#{pane_id}"};
        if (dir) {
            split.emplace_back("-c");
            split.push_back(dir_arg(*dir));
        }
        split.push_back(pane_text(p));
        add({split}, true, false);
        // A failed split marks nothing: the pane after it keeps its own
        // place, so the gap shows instead of shifting every later pane.
        if (marked) add(mark(i), true, true);
        if (lazy) add(lazy_mark_cmds(target, pane_cmd(p.program, p.args), dir), true, true);
        // The interim layout keeps room for the next split.
        add({{"select-layout", "-t", target, std::string(spec.layout.tmux_name())}}, true, true);
    }

    add({{"select-layout", "-t", target, std::string(spec.layout.tmux_name())}}, false, false);
    add(mark_layout_cmds(target, spec.layout), true, false);
    add({{"set-option", "-w", "-t", target, opt::size_skip_grow, "1"},
         // The first pane is the active one. It sits top left in every layout;
         // naming it so holds whatever the user's pane-base-index is.
         {"select-pane", "-t", target + ".{top-left}"},
         {"set-option", "-w", "-t", target, opt::name, spec.name}},
        false, false);
}

// Every process of a pane's tree, the pane's own process first, then its
// descendants breadth first.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> list{root};
    auto pgrep = proc::find_program("pgrep");
    if (!pgrep) return list;
    for (size_t i = 0; i < list.size(); ++i) {
        auto r = proc::run(proc::cmd(*pgrep, {"-P", std::to_string(list[i])}));
        if (!r) continue;
        for (const auto& l : split_lines(r->out))
            if (auto pid = parse_int<int32_t>(trim(l)); pid && *pid > 0) list.push_back(*pid);
    }
    return list;
}

// What would make a new window's panes run somewhere else than asked, or not
// at all: a folder that is not there (tmux silently falls back to its own),
// and a program the pane's shell cannot find (it exits at once with 127 and
// the pane only says it is dead).
// `server_path` is the server's global PATH while it runs (a pane's shell
// looks its program up there); without a server, ours, which a server
// started now inherits.
Status check_new_window(const state::LaunchSpec& spec, const std::optional<std::string>& dir,
                        const std::optional<std::string>& server_path) {
    if (dir) {
        if (has_nul(*dir)) return fail("working folder holds a NUL byte: " + shown(*dir));
        if (!dir->starts_with('/')) return fail("working folder " + shown(*dir) + " is not an absolute path");
        struct stat st {};
        if (::stat(dir->c_str(), &st) != 0) return fail("working folder " + shown(*dir) + " does not exist");
        if (!S_ISDIR(st.st_mode)) return fail("working folder " + shown(*dir) + " is not a directory");
    }
    const auto path = server_path ? server_path : env_raw("PATH");
    for (size_t i = 0; i < spec.panes.size(); ++i) {
        const std::string& program = spec.panes[i].program;
        bool found = program.find('/') != std::string::npos ? files::is_executable(program)
                                                                     : proc::find_program(program, path).has_value();
        if (!found)
            return fail("pane " + std::to_string(i) + " cannot start: " + shown(program) +
                        (program.find('/') != std::string::npos ? " is not an executable file" : " is not on PATH"));
    }
    return {};
}

}  // namespace

std::string lazy_placeholder(std::string_view program) {
    // The name sits in a double-quoted printf format inside a single-quoted
    // script: the characters that would end a quote, expand or escape go,
    // and '%' is doubled for printf.
    std::string prog;
    for (char c : program) {
        if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') continue;
        prog += c;
        if (c == '%') prog += '%';
    }
    return "bash -c 'printf \"\\033[2m  \u23f8  " + prog +
           "\\n     idle \u2014 select this pane to start it\\033[0m\\n\"; exec sleep 2147483647'";
}

Status launch_workspace(const state::LaunchSpec& spec, terminal::Control& term) {
    if (spec.panes.empty()) return fail("no panes");
    const bool lazy = lazy_panes_enabled();
    const std::optional<std::string> dir = spec.cwd ? sanitize_cwd(*spec.cwd) : std::nullopt;
    const std::string target = window_target(spec.session);

    // Two tmux clients when nothing fails: what must be read first, then
    // every change in one chain; a terminal opens when none shows the session.
    SessionView view;
    if (auto r = run_raw(look_cmds())) view = read_session_view(r->out, spec.session);

    if (!view.has_window)
        if (auto s = check_new_window(spec, dir, view.exists ? view.path : std::nullopt); !s) return s;

    std::vector<Step> steps;
    if (!view.exists) {
        steps.push_back(
            reported({"new-session", "-d", "-s", main_session, "-n", idle_window, "-x", "500", "-y", "200", "bash"}));
        // The options need the server the session starts.
        add_ignored(steps, global_option_cmds());
    } else {
        add_ignored(steps, global_option_cmds());
        if (!view.has_idle) add_ignored(steps, {{"new-window", "-t", main_target, "-d", "-n", idle_window, "bash"}});
    }
    add_ignored(steps, hide_idle_cmds());

    if (view.has_window)
        steps.push_back(reported({"set-option", "-w", "-t", target, opt::name, spec.name}));
    else
        // The new window gets its display name inside the build.
        build_window(steps, spec, target, dir, lazy, view.attached);

    auto options = session_option_steps(view.pin, view.windows);
    steps.insert(steps.end(), options.begin(), options.end());

    // Created without -d (no terminal shows the session), the new window is
    // already the session's current one.
    const bool selected = !view.has_window && !view.attached;
    if (view.attached ? spec.focus : !selected) steps.push_back(reported({"select-window", "-t", target}));
    // No client exists to refresh when none is attached; the new terminal
    // attaches to the session.
    if (view.attached) add_ignored(steps, {{"refresh-client", "-S"}});
    if (auto r = run_steps(steps); !r) return r.error();
    if (view.attached) return {};
    return term.open_window(terminal::attach_command(main_session));
}

Status kill_workspace(std::string_view window) {
    // The name becomes a target: "" would be the current window, "a.1" a
    // pane of "a", "__idle__" the window that keeps the session alive.
    if (auto s = state::check_session_name(window); !s) return s;
    return kill_window_inner(window);
}

Status kill_window_inner(std::string_view window) {
    const std::string target = window_target(window);
    auto listing = run_raw({"list-panes", "-t", target, "-F", "#{pane_id}"});
    if (!listing || !listing->ok()) {
        // Not running (or no server): nothing to stop.
        ignore({"refresh-client", "-S"});
        return {};
    }
    // One client; a pane that went away does not keep the others from
    // getting their keys, and no pane gets them twice.
    Chain keys;
    for (const auto& id : nonblank_lines(listing->out)) {
        keys.push_back({"send-keys", "-t", id, "C-c"});
        keys.push_back({"send-keys", "-t", id, "/exit", "Enter"});
    }
    ignore_all(keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // A dead pane still reports the pid it had; that number may belong to
    // an unrelated process by now, so only live panes' trees are killed.
    if (auto pids = run_raw({"list-panes", "-t", target, "-F", "#{pane_dead} #{pane_pid}"})) {
        for (const auto& line : nonblank_lines(pids->out)) {
            auto sp = line.find(' ');
            if (sp == std::string::npos || line.substr(0, sp) == "1") continue;
            auto pid = parse_int<int32_t>(trim(std::string_view(line).substr(sp + 1)));
            if (!pid || *pid <= 0) continue;
            auto tree = process_tree(*pid);
            for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGKILL);
        }
    }
    std::vector<Step> last{reported({"kill-window", "-t", target})};
    add_ignored(last, {{"refresh-client", "-S"}});
    if (auto r = run_steps(last); !r) return r.error();
    return {};
}


namespace {

// The restore as best-effort steps, for callers that chain them with their own.
std::vector<Step> restore_steps(const std::string& target) {
    Chain chain;
    auto saved = run_raw(Args{"show-options", "-w", "-v", "-t", target, opt::size_layout});
    if (saved && saved->ok()) {
        const std::string text = lossy_utf8(saved->out);
        std::string_view s = trim(text);
        while (!s.empty() && s.front() == '"') s.remove_prefix(1);
        while (!s.empty() && s.back() == '"') s.remove_suffix(1);
        if (!s.empty()) chain.push_back({"select-layout", "-t", target, std::string(s)});
    }
    // A saved layout that no longer fits does not keep the size options alive.
    append(chain, unset_size_cmds(target));
    std::vector<Step> steps;
    add_ignored(steps, std::move(chain));
    return steps;
}

}  // namespace

Result<uint32_t> add_pane(std::string_view window, const state::PaneSpec& pane, const std::optional<std::string>& cwd,
                          state::Layout layout, FullSpan span, bool select, const std::optional<PaneMark>& mark) {
    if (!window_exists(window)) return fail("no running window named " + shown(window));
    const std::string target = window_target(window);
    auto steps = restore_steps(target);
    steps.push_back(reported({"list-panes", "-t", target, "-F", "#{pane_index}"}));
    auto done = run_steps(steps);
    if (!done) return done.error();
    std::optional<uint32_t> last;
    for (const auto& l : split_lines(done->back().value_or("")))
        if (auto i = parse_int<uint32_t>(trim(l)); i && (!last || *i > *last)) last = i;
    if (!last) return fail(target + " has no panes");

    std::optional<std::string> dir = cwd ? sanitize_cwd(*cwd) : std::nullopt;
    Args split{"split-window", "-d", "-t", target + "." + std::to_string(*last), "-P", "-F", "#{pane_index}"};
    if (span == FullSpan::beside) split.emplace_back("-fh");
    if (span == FullSpan::below) split.emplace_back("-fv");
    if (dir) {
        split.emplace_back("-c");
        split.push_back(dir_arg(*dir));
    }
    split.push_back(pane_cmd(pane.program, pane.args));
    auto out = tmux_v(split);
    if (!out) return out.context("could not add a pane to " + std::string(window) + ": ");
    std::string printed(trim(*out));
    auto index = parse_int<uint32_t>(printed);
    if (!index) return fail("tmux did not report a pane index (got " + debug_quote(printed) + ")");

    const std::string added = target + "." + std::to_string(*index);
    Args select_cmd{"select-pane", "-t", added};
    std::vector<Step> rest;
    if (mark) add_ignored(rest, {{"set-option", "-p", "-t", added, opt::pane, mark->text()}});
    Chain marks;
    if (span == FullSpan::none) {
        rest.push_back({{"select-layout", "-t", target, std::string(layout.tmux_name())}, false, false, {}});
        marks = mark_layout_cmds(target, layout);
    } else {
        marks = {{"set-option", "-w", "-t", target, opt::layout, "custom"}};
        append(marks, unset_size_cmds(target));
    }
    if (select) marks.push_back(select_cmd);
    for (auto& m : marks) rest.push_back({std::move(m), true, false, {}});
    if (auto r = run_steps(rest); !r) return r.error();
    return *index;
}

Status drop_pane(std::string_view window, uint32_t pane_index, const PaneMark& expected, state::Layout layout) {
    const std::string target = window_target(window);
    // One listing tells whether the window runs, how many panes it has and
    // what each of them is.
    auto listing = run_raw({"list-panes", "-t", target, "-F",
                            std::string("#{pane_index}\t#{pane_id}\t#{") + opt::pane + "}"});
    if (!listing || !listing->ok()) return fail("no running window named " + shown(window));
    struct Listed {
        uint32_t index;
        std::string id;
        std::optional<PaneMark> mark;
    };
    std::vector<Listed> panes;
    for (const auto& line : nonblank_lines(lossy_utf8(listing->out))) {
        auto tab1 = line.find('\t');
        auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        auto index = parse_int<uint32_t>(std::string_view(line).substr(0, tab1));
        if (!index) continue;
        panes.push_back({*index, line.substr(tab1 + 1, tab2 - tab1 - 1), PaneMark::parse(line.substr(tab2 + 1))});
    }
    if (panes.size() <= 1)
        return fail(std::string(window) + " has one pane left \u2014 killing it would destroy the workspace");
    // The pane at that index must be the one the record names there: after
    // the record changed without the window, counting lands on a neighbour.
    auto victim = std::find_if(panes.begin(), panes.end(), [&](const Listed& p) { return p.index == pane_index; });
    if (victim == panes.end() || victim->mark != expected)
        return fail(Errc::stale, std::string(window) + ": pane " + std::to_string(pane_index) +
                                     " is not pane " + expected.text() + " of the saved workspace");

    auto steps = restore_steps(target);
    steps.push_back(reported({"kill-pane", "-t", victim->id}));
    // The panes after it move up one place in the record: so do their marks.
    Chain renumber;
    for (const auto& p : panes)
        if (p.mark && p.mark->place > expected.place)
            renumber.push_back({"set-option", "-p", "-t", p.id, opt::pane, PaneMark{p.mark->place - 1, p.mark->agent_id}.text()});
    add_ignored(steps, std::move(renumber));
    steps.push_back(reported({"select-layout", "-t", target, std::string(layout.tmux_name())}));
    add_ignored(steps, mark_layout_cmds(target, layout));
    if (auto r = run_steps(steps); !r) return r.error();
    return {};
}

Result<bool> apply_layout(std::string_view window, state::Layout layout) {
    if (!window_exists(window)) return false;
    const std::string target = window_target(window);
    std::vector<Step> steps{reported({"select-layout", "-t", target, std::string(layout.tmux_name())})};
    add_ignored(steps, mark_layout_cmds(target, layout));
    if (auto r = run_steps(steps); !r) return r.error();
    return true;
}

void sync_window_names(const std::vector<state::NameEntry>& entries) {
    // The listing fails without the main session, which means nothing to do.
    auto listing = tmux({"list-windows", "-t", main_target, "-F", "#{window_name}|#{@name}"});
    if (!listing) return;
    std::map<std::string, std::string, std::less<>> shown;
    for (const auto& line : split_lines(*listing)) {
        auto bar = line.find('|');
        if (bar == std::string::npos) continue;
        shown[line.substr(0, bar)] = line.substr(bar + 1);
    }
    Chain chain;
    for (const auto& e : entries) {
        auto it = shown.find(e.session);
        if (it == shown.end() || it->second == e.name) continue;
        chain.push_back({"set-option", "-w", "-t", window_target(e.session), opt::name, e.name});
    }
    if (chain.empty()) return;
    // It fails when no client is attached, harmlessly.
    chain.push_back({"refresh-client", "-S"});
    ignore_all(chain);
}

}  // namespace qm::tmux
