/*
 * Builds the tmux commands that configure the private server at each launch. Each group function
 * returns argument lists, stopping() and ignored() wrap them into Steps with different failure
 * rules, and session_option_steps strings the groups together in a fixed order for run_steps.
 * Shell texts for bindings come from layered quoting helpers, because one string may pass through
 * tmux's parser, tmux's format expansion and a shell before it runs. A Tool snapshot decides
 * whether each binding calls the qm program or falls back to a message or to tmux's own behaviour.
 * The hooks from mru_steps share the opt::cycle option with the window-cycling shell texts.
 */
#include "core/tmux/session_options.hpp"

#include <cstdlib>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux {

namespace {

using Args = std::vector<std::string>;

// Escapes a text for tmux's double-quoted strings, where \ " and $ are special.
std::string tmux_dq(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

// A path as one shell word: in single quotes as it stands, unless it holds a
// quote itself.
std::string sh_quote(std::string_view path) {
    // Inside single quotes a shell takes every character literally, so only a path that itself
    // holds a quote needs shell_escape.
    if (path.find('\'') == std::string_view::npos) return "'" + std::string(path) + "'";
    return shell_escape(path);
}

// A path as one tmux word that tmux hands on unchanged (no shell after it).
std::string tmux_word(std::string_view path) {
    // tmux also takes single-quoted text literally; a path holding a quote goes in double quotes
    // instead, with backslash, double quote and $ escaped by tmux_dq.
    if (path.find('\'') == std::string_view::npos) return "'" + std::string(path) + "'";
    return "\"" + tmux_dq(path) + "\"";
}

// A path as one tmux word whose parsed value then goes to a shell.
std::string tmux_sh_word(std::string_view path) {
    // When shell_escape leaves the path unchanged it needs no shell quoting, and plain tmux single
    // quotes suffice; otherwise the shell-escaped form is wrapped for tmux, so the shell still
    // sees that quoting after tmux has parsed the word.
    if (shell_escape(path) == path) return "'" + std::string(path) + "'";
    return "\"" + tmux_dq(shell_escape(path)) + "\"";
}

std::string home_dir() {
    // An unset or non-UTF-8 HOME gives "", so qm_tool_path becomes "/.local/bin/qm" and
    // Tool::present is decided from that path.
    const char* h = std::getenv("HOME");
    if (!h || !is_valid_utf8(h)) return {};
    return h;
}

// "<tmux> -L quiltmark": how the shell texts of the bindings reach the server.
std::string tmux_sh() { return std::string(host::tmux_program) + " -L " + socket_name; }

// The whole command becomes one double-quoted tmux word; -b lets tmux go on without waiting for
// it.
std::string run_bg(std::string_view cmd) { return "run-shell -b \"" + tmux_dq(cmd) + "\""; }

// Commands that stop the run when they fail.
void stopping(std::vector<Step>& steps, std::vector<Args> cmds) {
    // The two false flags and the empty condition make this step's failure stop the run whatever
    // came before it.
    for (auto& c : cmds) steps.push_back({std::move(c), false, false, {}});
}

// Commands whose failure is dropped.
void ignored(std::vector<Step>& steps, std::vector<Args> cmds) {
    // Only the first flag differs from stopping(): run_steps then drops this step's failure
    // instead of returning it.
    for (auto& c : cmds) steps.push_back({std::move(c), true, false, {}});
}

// Runs on a click, before select-pane moves focus: "-t =" is the pane under the mouse, and
// @qm_snapback becomes 1 when that pane was not yet active, 0 when it was.
constexpr const char* R1 =
    "if-shell -F -t = \"#{pane_active}\" { set-option -w @qm_snapback 0 } { set-option -w @qm_snapback 1 }";
// Runs after a mouse copy: when the click had changed the active pane and that pane is still
// active, select-pane :.! goes back to the pane that was active before, so copying from another
// pane leaves focus where it was.
constexpr const char* R2 = "if-shell -F -t = \"#{&&:#{@qm_snapback},#{pane_active}}\" { select-pane -t :.! }";

// Window tab: range=window|index makes the tab a click target for MouseDown1Status; @name replaces
// the window name when set, cut to 24 characters, and a set @qm_viewing adds an arrow and up to 20
// of its characters.
constexpr const char* S1 =
    "#[range=window|#{window_index},bg=#0a0a0a,fg=#555555]  #{=24:#{?@name,#{@name},#W}}"
    "#{?@qm_viewing, \u21c4 #{=20:@qm_viewing},}  #[norange,bg=#0a0a0a]";
// The same tab text for the current window, with its own colours and glyphs around it.
constexpr const char* S2 =
    "#[range=window|#{window_index},bg=#0a0a0a,fg=#7c3aed]\uE0B2#[bg=#7c3aed,fg=#ffffff,bold] \u25c6 "
    "#{=24:#{?@name,#{@name},#W}}#{?@qm_viewing, \u21c4 #{=20:@qm_viewing},} "
    "#[norange]#[bg=#0a0a0a,fg=#6d28d9]\uE0B0#[bg=#0a0a0a] ";
// Terminal title: it begins with the same text as terminal::grid_title, and the __idle__ window
// shows as idle instead of by its name.
constexpr const char* S3 =
    "\u25c6 quiltmark #{?#{!=:#W,__idle__},\u2014 #{?@name,#{@name},#W}#{?@qm_viewing, \u21c4 "
    "#{=20:@qm_viewing},},\u2014 idle}";
// Wheel up: a pane in a mode, or a program that asked for mouse events, gets the event itself; a
// program on the alternate screen gets three Up keys; otherwise copy mode starts with -e (left
// again once scrolled back to the bottom) and scrolls up two lines.
constexpr const char* S8 =
    "if-shell -F -t = \"#{||:#{pane_in_mode},#{mouse_any_flag}}\" \"send-keys -M\" "
    "\"if-shell -F -t = '#{alternate_on}' 'send-keys -t = -N 3 Up' "
    "'copy-mode -e -t = ; send-keys -X -t = -N 2 scroll-up'\"";
// Wheel down follows S8, but outside the alternate screen there is nothing below to scroll to, so
// the event is only passed on.
constexpr const char* S9 =
    "if-shell -F -t = \"#{||:#{pane_in_mode},#{mouse_any_flag}}\" \"send-keys -M\" "
    "\"if-shell -F -t = '#{alternate_on}' 'send-keys -t = -N 3 Down' 'send-keys -M'\"";
// Wheel down inside copy mode: with a selection the cursor moves two lines and so extends it, else
// the view scrolls two lines.
constexpr const char* S10 =
    "if-shell -F -t = \"#{selection_present}\" \"send-keys -X -t = -N 2 cursor-down\" "
    "\"send-keys -X -t = -N 2 scroll-down\"";

// Shell text that lists the main session's windows as index:id:name and feeds them to awk with the
// current index (cur) and the pinned id (pin). When awk prints an id, the text stores it in
// opt::cycle and then selects that window. mru_hook leaves a window alone whose id equals
// opt::cycle, so cycling does not reorder the windows. All output is discarded.
std::string cycle_cmd(std::string_view awk) {
    const std::string t = tmux_sh();
    // run-shell expands formats in its text once, so "##{...}" reaches list-windows and display as
    // "#{...}".
    return "(t=$(" + t + " list-windows -t " + main_target +
           " -F '##{window_index}:##{window_id}:##{window_name}' | awk -F: -v cur=\"$(" + t + " display -p -t " +
           main_scope + " '##I')\" -v pin=\"$(" + t + " show -gqv " + opt::pin + ")\" '" + std::string(awk) +
           "'); [ -n \"$t\" ] && " + t + " set -g " + opt::cycle + " \"$t\" && " + t + " select-window -t \"" +
           main_scope + "$t\") >/dev/null 2>&1";
}

}  // namespace

std::string qm_tool_path() { return home_dir() + "/.local/bin/qm"; }

std::string attention_door() { return shell_escape(qm_tool_path()) + " attention door"; }

// The tool path is shell-quoted first and then has each # doubled, so the later format expansion
// by run-shell or the hook gives back exactly the quoted path; args go in as they are and may hold
// formats such as #{pane_id}.
std::string qm_cmd(std::string_view tool, std::string_view args) {
    return escape_format(sh_quote(tool)) + " " + std::string(args);
}

Args qm_key(std::string_view key, std::string_view tool, bool present, std::string_view args, const Args& fallback) {
    // A root-table key (-n, no prefix): with the tool it runs the tool in the background; without
    // it, the fallback's words become the bound command, such as resize-pane -Z for M-Z.
    Args v{"bind-key", "-n", std::string(key)};
    if (present) {
        v.insert(v.end(), {"run-shell", "-b", qm_cmd(tool, args)});
    } else {
        v.insert(v.end(), fallback.begin(), fallback.end());
    }
    return v;
}

Args qm_hook(std::string_view hook, std::string_view tool, bool present, std::string_view args) {
    // Without the tool the hook is unset rather than left pointing at a program that is not there.
    if (!present) return {"set-hook", "-gu", std::string(hook)};
    return {"set-hook", "-g", std::string(hook), run_bg(qm_cmd(tool, args))};
}

namespace {
// run-shell -C expands the text once and parses the result as commands, so
// nothing a folder name or program can set may be expanded into it: the
// pane's folder is left as "##{...}" for display-popup to expand itself.
Args popup(std::string_view key, std::string_view tool, bool present, std::string_view before,
           std::string_view after, const char* missing) {
    // Without the tool the key only shows the given message.
    if (!present) return {"bind-key", "-n", std::string(key), "display-message", missing};
    // The tool path is made one tmux word and then has its # doubled, so run-shell's single
    // expansion restores it exactly before -C parses the text as commands.
    return {"bind-key", "-n", std::string(key), "run-shell", "-C",
            "display-popup -E " + std::string(before) + " " + escape_format(tmux_word(tool)) + " " +
                std::string(after)};
}
}  // namespace

Args grab_binding(std::string_view tool, bool present) {
    return popup("M-C", tool, present, "-w 82% -h 60% -T ' copy '", "grab '#{pane_id}'", msg_no_qm);
}

Args jump_binding(std::string_view tool, bool present) {
    // Without the tool, M-k still jumps, through tmux's own zoomed window tree.
    if (!present) return {"bind-key", "-n", "M-k", "choose-tree", "-Zw"};
    return popup("M-k", tool, present, "-d '##{pane_current_path}' -w 80% -h 62% -T ' jump '", "jump '#{pane_id}'",
                 msg_no_qm);
}

Args files_binding(std::string_view tool, bool present) {
    return popup("M-F", tool, present, "-d '##{pane_current_path}' -w 90% -h 85% -T ' files '",
                 "files '#{pane_id}'", msg_install_qm);
}

Args snap_binding(std::string_view tool, bool present) {
    return popup("M-#", tool, present, "-w 62% -h 30% -T ' layout '", "snap", msg_install_qm);
}

Args keys_binding(std::string_view tool, bool present) {
    if (!present) return {"bind-key", "-n", "M-/", "display-message", msg_no_qm};
    return {"bind-key", "-n", "M-/", "display-popup", "-E", "-w", "84%", "-h", "80%", "-T", " keys ",
            std::string(tool), "keys"};
}

std::string next_window_cmd() {
    // Among windows that are neither __idle__ nor the pin, prints the id of the one after the
    // current index, wrapping to the first. Example: eligible indices 0, 2 and 3 with cur=3: no
    // eligible row follows, so END prints the id at index 0. A current window that is itself
    // filtered out never sets emit, which also yields the first.
    return cycle_cmd(
        "$3 != \"__idle__\" && $2 != pin { if (first==\"\") first=$2; if (emit) { print $2; got=1; exit } "
        "if ($1==cur) emit=1 } END { if (!got) print first }");
}

std::string prev_window_cmd() {
    // Prints the eligible window before the current index, wrapping to the last. Example: eligible
    // indices 0, 2 and 3 with cur=0: prev is still empty at the current row, so the loop runs on
    // and END prints the id at index 3.
    return cycle_cmd(
        "$3 != \"__idle__\" && $2 != pin { last=$2; if ($1==cur && prev!=\"\") { print prev; got=1; exit } "
        "prev=$2 } END { if (!got) print last }");
}

std::string scratch_cmd() {
    const std::string t = tmux_sh();
    // The "=" makes tmux match the scratch window's name exactly.
    const std::string w = std::string(main_scope) + "=" + scratch_window;
    const std::string agent = std::string("'") + scratch_agent_cmd + "'";
    // grep -qx matches whole lines, so only a window named exactly scratch_window counts as
    // existing, and that one is only selected.
    std::string s = "(if " + t + " list-windows -t " + main_target + " -F '##W' 2>/dev/null | grep -qx '" +
                    scratch_window + "'; then " + t + " select-window -t " + w + "; else " + t +
                    " new-window -t " + main_target + " -d -n " + scratch_window + " " + agent;
    // Three splits after the new window give four panes, each running the quoted agent command;
    // every && stops the chain at the first failing tmux call.
    for (int i = 0; i < 3; ++i) s += " && " + t + " split-window -t " + w + " " + agent;
    // The window is then tiled, given the name scratch through opt::name, marked with
    // opt::size_skip_grow and shown with pane 0 active.
    s += " && " + t + " select-layout -t " + w + " tiled && " + t + " set-option -w -t " + w + " " + opt::name +
         " scratch && " + t + " set-option -w -t " + w + " " + opt::size_skip_grow + " 1 && " + t +
         " select-pane -t " + w + ".0 && " + t + " select-window -t " + w + "; fi) >/dev/null 2>&1";
    return s;
}

std::string close_window_cmd() {
    const std::string t = tmux_sh();
    // The name comes through #{q:}, so no window name can break out of the
    // shell word; dead panes are skipped because their pid may be reused.
    const std::string w = std::string("'") + main_scope + "='\"$W\"";
    // Each pane gets C-c, then /exit with Enter, then 0.8 seconds to end on its own before its
    // process group and its process are killed. The idle window is never closed, and exit 0 keeps
    // the binding from reporting a failure.
    return "W=#{q:window_name}; [ \"$W\" = '" + std::string(idle_window) + "' ] && exit 0; for p in $(" + t +
           " list-panes -t " + w + " -F '##{pane_id}'); do " + t + " send-keys -t \"$p\" C-c; " + t +
           " send-keys -t \"$p\" /exit Enter; done; sleep 0.8; for pid in $(" + t + " list-panes -t " + w +
           " -F '##{?pane_dead,,##{pane_pid}}'); do kill -KILL -\"$pid\" 2>/dev/null; kill -KILL \"$pid\" "
           "2>/dev/null; done; " +
           t + " kill-window -t " + w + "; exit 0";
}

std::vector<Step> mru_steps(const std::optional<std::string>& pin) {
    // h is mru_hook's move-to-front followed by the window's @name, or its name, shown for 1200
    // ms.
    std::string h = mru_hook(pin) + " ; display-message -d 1200 -t " + main_scope +
                    " \"\u25c6  #{?@name,#{@name},#W}\"";
    // With a pin, switching the main session to the pinned window is undone: last-window goes
    // back, and the door is told through "side pin" in the background; any other window gets h.
    if (pin)
        h = "if -F \"#{==:#{window_id}," + *pin + "}\" { last-window -t " + main_scope + " ; run-shell -b \"" +
            tmux_dq(escape_format(attention_door())) + " side pin\" } { " + h + " }";
    // The global hook covers every session; the main session's own hook overrides it there, and
    // its failure only counts while meta_exists() reports the main session.
    return {{{"set-hook", "-g", "session-window-changed", mru_hook(std::nullopt)}, false, false, {}},
            {{"set-hook", "-t", main_scope, "session-window-changed", h}, false, false, [] { return meta_exists(); }}};
}

std::string mru_hook(const std::optional<std::string>& pin) {
    std::string tail = pin ? " ; select-window -t " + std::string(pin_scope) + *pin : "";
    // The window moves to index 1 unless it already sits there, is __idle__, or is the window
    // opt::cycle names (one reached by n or p). Example: with windows at 1, 2 and 3, selecting 3
    // inserts it before 1 and move-window -r renumbers, so it becomes 1 and the others shift up.
    // opt::cycle is cleared only on this branch.
    return "if -F \"#{&&:#{&&:#{!=:#{window_index},1},#{!=:#{window_name},__idle__}},#{!=:#{window_id},#{" +
           std::string(opt::cycle) + "}}}\" \"move-window -b -t :1 ; move-window -r ; set -gu " + opt::cycle + tail +
           "\"";
}

Status set_mru(const std::optional<std::string>& pin) {
    // Any error from run_steps is passed up; the outputs themselves are not needed.
    if (auto r = run_steps(mru_steps(pin)); !r) return r.error();
    return {};
}

namespace {

// What the bindings and hooks are made from, read anew on every call.
struct Tool {
    // Each field is read when a Tool is made; session_option_steps makes one, so every binding of
    // a call agrees on HOME and on whether the tool is there.
    std::string home = home_dir();
    std::string path = qm_tool_path();
    std::string door = escape_format(attention_door());
    bool present = files::is_executable(path);
    bool lazy = lazy_panes_enabled();
};

// Fallback for qm_key bindings that have no tmux behaviour of their own to keep.
const Args m1{"display-message", msg_no_qm};

// Step A: server and session basics.
std::vector<Args> server_and_session_basics() {
    const std::string s = main_scope;
    // Extended keys let modified keys such as C-Tab be told apart. Renaming is off because window
    // names serve as lookup keys (exact-name targets, __idle__), and pane-base-index 0 matches M-1
    // to M-9 naming panes 0 to 8.
    return {
        {"set-option", "-s", "extended-keys", "on"},
        {"set-option", "-as", "terminal-features", ",*:extkeys"},
        {"set-option", "-t", s, "base-index", "0"},
        {"set-option", "-t", s, "pane-base-index", "0"},
        {"set-window-option", "-g", "-t", s, "automatic-rename", "off"},
        {"set-window-option", "-g", "-t", s, "allow-rename", "off"},
        {"set-option", "-t", s, "status", "on"},
        {"set-option", "-t", s, "status-position", "top"},
        {"set-option", "-t", s, "status-justify", "left"},
        {"set-option", "-t", s, "mouse", "on"},
        {"set-option", "-t", s, "status-left", ""},
    };
}

// Step D: status line, focus and size hooks.
std::vector<Args> status_line_and_hooks(const Tool& q) {
    const std::string s = main_scope;
    // status-interval 5 reruns the #() commands every five seconds: the tool's viewing text (only
    // with the tool) and the door's status.
    std::vector<Args> d{
        {"set-option", "-t", s, "status-interval", "5"},
        {"set-option", "-t", s, "status-right-length", "160"},
        {"set-option", "-t", s, "status-right",
         (q.present ? "#(" + qm_cmd(q.path, "viewing") + ")" : std::string()) + "#(" + q.door + " status)"},
        {"set-option", "-s", "focus-events", "on"},
        // Without the tool the door cannot run, and a failing hook would put
        // every newly focused pane into view mode, swallowing its keys.
        q.present ? Args{"set-hook", "-g", "pane-focus-in", run_bg(q.door + " seen #{hook_pane}")}
                  : Args{"set-hook", "-gu", "pane-focus-in"},
        qm_hook("after-select-pane[1]", q.path, q.present, "size spot -t '#{pane_id}'"),
        qm_hook("pane-focus-in[2]", q.path, q.present, "size spot -t '#{hook_pane}'"),
        qm_hook("client-resized", q.path, q.present, "repaint"),
        qm_key("M-A", q.path, q.present, "bottom --turn", m1),
    };
    if (q.lazy) {
        // Index 0 of after-select-pane and index 1 of pane-focus-in: the size
        // hooks above live at other indices and stay.
        const std::string lazy_start = run_bg(qm_cmd(q.path, "lazy-start '#{pane_id}'"));
        d.push_back({"set-hook", "-g", "after-select-pane[0]", lazy_start});
        d.push_back({"set-hook", "-g", "pane-focus-in[1]", lazy_start});
    }
    return d;
}

// Step E: status-line look.
std::vector<Args> status_line_look() {
    const std::string s = main_scope;
    return {
        {"set-option", "-t", s, "status-style", "bg=#0a0a0a,fg=#888888"},
        {"set-option", "-gw", "window-status-format", S1},
        {"set-option", "-gw", "window-status-current-format", S2},
        {"set-option", "-t", s, "window-status-separator", ""},
        {"set-option", "-t", s, "window-status-style", "bg=#1a1a1a,fg=#bbbbbb"},
        {"set-option", "-t", s, "window-status-current-style", "bg=#7c3aed,fg=#ffffff,bold"},
        {"set-option", "-t", s, "window-status-activity-style", "bg=#1a1a1a,fg=#bbbbbb"},
        {"set-option", "-t", s, "window-status-last-style", "bg=#1a1a1a,fg=#bbbbbb"},
        {"set-option", "-t", s, "message-style", "bg=#7c3aed,fg=#ffffff,bold"},
    };
}

// Step F: a quiet session.
std::vector<Args> quiet_session() {
    std::vector<Args> f;
    // Every option is set on the main session; remain-on-exit keeps panes whose program ended,
    // which is why the pane-listing shell texts skip dead panes.
    for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"monitor-activity", "off"},
             {"monitor-bell", "off"},
             {"monitor-silence", "0"},
             {"bell-action", "none"},
             {"activity-action", "none"},
             {"silence-action", "none"},
             {"visual-bell", "off"},
             {"visual-activity", "off"},
             {"visual-silence", "off"},
             {"set-titles", "on"},
             {"set-titles-string", S3},
             {"remain-on-exit", "on"},
         })
        f.push_back({"set-option", "-t", main_scope, name, value});
    // r in the prefix table restarts a dead pane's program; -k also kills one that is still
    // running.
    f.push_back({"bind-key", "r", "respawn-pane", "-k"});
    return f;
}

// Step G: window-local look overrides would hide the global ones.
std::vector<Args> window_local_overrides(const std::vector<std::string>& windows) {
    std::vector<Args> g;
    // Lines are "<session>:<index>"; blank ones are skipped, and a leading "=" makes each target
    // match exactly, so "work:3" becomes "=work:3".
    for (const auto& line : windows) {
        auto t = trim(line);
        if (t.empty()) continue;
        for (auto name : {"pane-border-style", "pane-active-border-style", "pane-border-lines",
                          "pane-border-indicators", "window-style", "window-active-style"})
            g.push_back({"set-option", "-uw", "-t", "=" + std::string(t), name});
    }
    return g;
}

// Step H: borders and pop-ups.
std::vector<Args> borders_and_popups() {
    // These global window styles only show once step G has removed the window-local values.
    return {
        {"set-option", "-gw", "pane-border-style", "fg=#1a1a1a"},
        {"set-option", "-gw", "pane-active-border-style", "fg=#c4b5fd,bg=#7c3aed,bold"},
        {"set-option", "-gw", "pane-border-lines", "heavy"},
        {"set-option", "-g", "popup-border-lines", "rounded"},
        {"set-option", "-g", "popup-border-style", "fg=#585b70"},
        {"set-option", "-gw", "window-style", "default"},
        {"set-option", "-gw", "window-active-style", "default"},
        {"set-option", "-gw", "pane-border-indicators", "arrows"},
    };
}

// Step I: keys.
std::vector<Args> keys(const Tool& q) {
    std::vector<Args> i{
        {"bind-key", "-n", "C-Tab", "select-pane", "-t", ":.+"},
        {"bind-key", "-n", "C-S-Tab", "select-pane", "-t", ":.-"},
        {"bind-key", "n", "run-shell", "-b", next_window_cmd()},
        {"bind-key", "p", "run-shell", "-b", prev_window_cmd()},
    };
    // M-1 to M-9 name panes 0 to 8, matching pane-base-index 0.
    for (int n = 1; n <= 9; ++n)
        i.push_back({"bind-key", "-n", "M-" + std::to_string(n), "run-shell", "-b",
                     q.door + " pane " + std::to_string(n - 1)});
    // Without -b, so tmux waits until the scratch window is built or selected.
    i.push_back({"bind-key", "-n", "M-R", "run-shell", scratch_cmd()});
    for (auto [key, verb] : std::initializer_list<std::pair<const char*, const char*>>{
             {"M-N", "next"}, {"M-M", "prev"}, {"M-I", "step U"}, {"M-K", "step D"}, {"M-J", "step L"},
             {"M-L", "step R"}})
        i.push_back({"bind-key", "-n", key, "run-shell", "-b", q.door + " " + verb});
    i.push_back(qm_key("M-B", q.path, q.present, "bottom", m1));
    i.push_back(qm_key("M-U", q.path, q.present, "bottom --up", m1));
    i.push_back(qm_key("M-D", q.path, q.present, "bottom --down", m1));
    i.push_back(qm_key("M-Z", q.path, q.present, "size full", {"resize-pane", "-Z"}));
    i.push_back(qm_key("M-H", q.path, q.present, "size half", m1));
    for (auto [key, verb] : std::initializer_list<std::pair<const char*, const char*>>{{"Home", "size half"},
                                                                                        {"End", "size full"}}) {
        // With the tool, the key goes to the tool only when the pane is not in a mode and its
        // program asked for mouse events; in copy mode or for other programs, the key itself is
        // sent on.
        if (q.present)
            i.push_back({"bind-key", "-n", key, "if-shell", "-F", "#{?#{pane_in_mode},0,#{mouse_any_flag}}",
                         run_bg(qm_cmd(q.path, verb)), std::string("send-keys ") + key});
        else
            i.push_back({"bind-key", "-n", key, "send-keys", key});
    }
    // Without the tool, the page keys pass through to the pane.
    i.push_back(qm_key("PPage", q.path, q.present, "bottom --page up", {"send-keys", "PPage"}));
    i.push_back(qm_key("NPage", q.path, q.present, "bottom --page down", {"send-keys", "NPage"}));
    i.push_back(jump_binding(q.path, q.present));
    i.push_back(files_binding(q.path, q.present));
    i.push_back(grab_binding(q.path, q.present));
    i.push_back(keys_binding(q.path, q.present));
    i.push_back(snap_binding(q.path, q.present));
    // -b so tmux does not wait out the 0.8 second pause in close_window_cmd.
    i.push_back({"bind-key", "-n", "M-W", "run-shell", "-b", close_window_cmd()});
    return i;
}

// Step J: mouse, in three parts: the status line; tmux's own menus
// unbound (those failures are ignored); the panes.
std::vector<Args> mouse_status() {
    // A click on a tab selects the window its range names in S1 and S2; middle and right clicks on
    // the status line do nothing.
    return {
        {"bind-key", "-T", "root", "MouseDown1Status", "select-window", "-t", "="},
        {"unbind-key", "-T", "root", "MouseDown2Status"},
        {"unbind-key", "-T", "root", "MouseDown3Status"},
    };
}

std::vector<Args> mouse_menus() {
    std::vector<Args> m;
    // tmux's own context menus and M-S; these go in through ignored(), so a failing unbind does
    // not stop the run.
    for (auto key : {"MouseDown3Pane", "MouseDown3StatusLeft", "M-MouseDown3Pane", "M-MouseDown3Status",
                     "M-MouseDown3StatusLeft", "M-S", "MouseDown2Pane"})
        m.push_back({"unbind-key", "-T", "root", key});
    return m;
}

std::vector<Args> mouse_panes(const Tool& q) {
    const std::string r1 = R1, r2 = R2;
    // Mouse-down runs R1 before select-pane, and each copy ends with R2 after
    // copy-pipe-and-cancel, so focus snaps back. The drag copy pipes through the helper under
    // HOME's .local/bin, quoted by tmux_sh_word because copy-pipe hands it to a shell. The
    // run-shell -d 0.3 pauses let a word or line selection show before it is copied.
    std::vector<Args> j{
        {"unbind-key", "X"},
        {"bind-key", "-T", "root", "WheelUpPane", S8},
        {"bind-key", "-T", "root", "WheelDownPane", S9},
        {"bind-key", "-T", "root", "MouseDrag1Pane", "copy-mode -M"},
        {"bind-key", "-T", "copy-mode", "WheelUpPane", "send-keys -X -N 2 scroll-up"},
        {"bind-key", "-T", "copy-mode", "WheelDownPane", S10},
        {"bind-key", "-T", "copy-mode-vi", "WheelUpPane", "send-keys -X -N 2 scroll-up"},
        {"bind-key", "-T", "copy-mode-vi", "WheelDownPane", S10},
        {"bind-key", "-T", "root", "MouseDown1Pane", r1 + " ; select-pane -t = ; send-keys -M"},
        {"bind-key", "-T", "copy-mode", "MouseDown1Pane", r1 + " ; select-pane -t ="},
        {"bind-key", "-T", "copy-mode", "MouseDragEnd1Pane",
         "send-keys -X copy-pipe-and-cancel " + escape_format(tmux_sh_word(q.home + "/.local/bin/tmux-clip-clean")) +
             " ; " + r2},
        {"bind-key", "-T", "copy-mode", "DoubleClick1Pane",
         "select-pane -t = ; send-keys -X select-word ; run-shell -d 0.3 ; send-keys -X copy-pipe-and-cancel ; " +
             r2},
        {"bind-key", "-T", "copy-mode", "TripleClick1Pane",
         "select-pane -t = ; send-keys -X select-line ; run-shell -d 0.3 ; send-keys -X copy-pipe-and-cancel ; " +
             r2},
    };
    // Only with the tool does a double click outside copy mode go to the tool's grab at the
    // clicked row; without it the root binding is left as tmux has it.
    if (q.present)
        j.push_back({"bind-key", "-T", "root", "DoubleClick1Pane",
                     "run-shell -b -t = \"" + tmux_dq(qm_cmd(q.path, "grab --at #{pane_id} #{mouse_y}")) + "\""});
    // Triple click passes the event on for a pane in a mode or a mouse-using program; otherwise it
    // enters copy mode, copies the line and snaps back with R2.
    j.push_back({"bind-key", "-T", "root", "TripleClick1Pane",
                 "select-pane -t = ; if-shell -F \"#{||:#{pane_in_mode},#{mouse_any_flag}}\" { send-keys -M } { "
                 "copy-mode -H ; send-keys -X select-line ; run-shell -d 0.3 ; send-keys -X copy-pipe-and-cancel ; " +
                     r2 + " }"});
    return j;
}

}  // namespace

std::vector<Step> session_option_steps(const std::optional<std::string>& pin, const std::vector<std::string>& windows) {
    std::vector<Step> steps;
    // Order matters: the first failing stopping step ends the run, and step H's global styles come
    // after step G has cleared the window-local ones.
    stopping(steps, server_and_session_basics());
    // Step B: the most-recent-window hooks.
    auto mru = mru_steps(pin);
    steps.insert(steps.end(), mru.begin(), mru.end());
    // Step C: what the bindings are made from.
    const Tool q;
    stopping(steps, status_line_and_hooks(q));
    stopping(steps, status_line_look());
    stopping(steps, quiet_session());
    // Failures are dropped here, so a window that is gone by the time its options are unset does
    // not stop the run.
    ignored(steps, window_local_overrides(windows));
    stopping(steps, borders_and_popups());
    stopping(steps, keys(q));
    stopping(steps, mouse_status());
    ignored(steps, mouse_menus());
    stopping(steps, mouse_panes(q));
    return steps;
}

}  // namespace qm::tmux
