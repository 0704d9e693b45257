#include "platform/terminal.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qm::platform {

using tmux::terminal::grid_attach_hint;
using tmux::terminal::pin_attach_hint;
using tmux::terminal::grid_title;
using tmux::terminal::pin_title;

namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

// "Some(<code>)" or "None" (ended by a signal), as the exit texts show it.
std::string exit_text(const proc::Output& o) { return o.code ? "Some(" + std::to_string(*o.code) + ")" : "None"; }

// The grid's title is "◆ quiltmark" or "◆ quiltmark — <window>"; the pinned
// terminal's ("◆ quiltmark · pinned — ...") must not match.
const std::string grid_title_regex = std::string("^") + grid_title + "( \u2014|$)";
const std::string pin_title_regex = std::string("^") + pin_title + "( \u2014|$)";

std::vector<std::string> x11_windows_titled(const std::string& xdotool, const std::string& regex,
                                            bool visible_only = false) {
    std::vector<std::string> args{"search"};
    if (visible_only) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", regex});
    auto r = proc::run(proc::cmd(xdotool, args));
    std::vector<std::string> ids;
    if (!r) return ids;
    for (const auto& l : split_lines(r->out)) {
        auto t = trim(l);
        if (!t.empty()) ids.emplace_back(t);
    }
    return ids;
}

// Activates the first of the windows; false when there is none.
Result<bool> activate_first(const std::string& xdotool, const std::vector<std::string>& ids) {
    if (ids.empty()) return false;
    // windowactivate needs a window manager; without one, input focus and
    // stacking order are set directly.
    auto r = proc::run(proc::cmd(xdotool, {"windowactivate", ids.front()}));
    if (!r) return r.context("xdotool: ");
    if (!r->ok()) {
        auto f = proc::run(proc::cmd(xdotool, {"windowraise", ids.front(), "windowfocus", ids.front()}));
        if (!f) return f.context("xdotool: ");
        if (!f->ok()) return fail("xdotool: " + std::string(trim(lossy_utf8(f->err))));
    }
    return true;
}

}  // namespace

std::string applescript_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

Result<std::string> osascript(std::string_view script, const std::string& program) {
    auto r = proc::run(proc::cmd(program, {"-e", std::string(script)}));
    if (!r) return r.context("osascript: ");
    if (!r->ok()) return fail("osascript: " + std::string(trim(lossy_utf8(r->err))));
    return std::string(trim(lossy_utf8(r->out)));
}

// ---- Ghostty through AppleScript ----

Status AppleScriptControl::open_window(const std::string& command) {
    auto script = join_lines({"tell application \"Ghostty\"",
                              "new window with configuration {command:\"" + applescript_escape(command) + "\"}",
                              "activate", "end tell"});
    auto c = proc::cmd(osascript_on_path, {"-e", script});
    c.inherit_output = true;
    auto r = proc::run(c);
    if (!r) return r.context("open Ghostty window: ");
    if (!r->ok()) return fail("open Ghostty window: osascript exited " + exit_text(*r));
    return {};
}

Result<std::string> AppleScriptControl::open_split(const std::string& command) {
    auto script = join_lines({
        "tell application \"Ghostty\"",
        std::string("set ws to (every window whose name starts with \"") + grid_title + "\")",
        "if (count of ws) is 0 then error \"open the grid in Ghostty first\"",
        "set rt to focused terminal of selected tab of (item 1 of ws)",
        "set cfg to new surface configuration",
        "set command of cfg to \"" + applescript_escape(command) + "\"",
        "set pt to split rt direction right with configuration cfg",
        "focus rt",
        "return (id of rt) & \"|\" & (id of pt)",
        "end tell",
    });
    return platform::osascript(script, osascript);
}

Result<bool> AppleScriptControl::focus_grid() {
    // Asking a Ghostty that is not running would start it.
    auto running = proc::run(proc::cmd(pgrep, {"-x", "ghostty"}));
    if (!running || !running->ok()) return false;
    std::string script = "tell application \"Ghostty\"\n"
                         "    set ws to (every window whose name starts with \"" +
                         std::string(grid_title) +
                         "\")\n"
                         "    if (count of ws) is 0 then return 0\n"
                         "    activate\n"
                         "    activate window (item 1 of ws)\n"
                         "    return (count of ws)\n"
                         "end tell";
    auto r = proc::run(proc::cmd(osascript, {"-e", script}));
    if (!r) return r.context("osascript: ");
    if (!r->ok()) {
        return fail("osascript exited " + exit_text(*r) + ": " + std::string(trim(lossy_utf8(r->err))) +
                    " \u2014 grant Automation permission in System Settings \u203a Privacy & Security \u203a "
                    "Automation");
    }
    auto n = parse_int<int32_t>(trim(lossy_utf8(r->out)));
    return n && *n >= 1;
}

// Ghostty shows the pin as a split inside the grid's window, so that window
// is the one to bring up.
Result<bool> AppleScriptControl::focus_pin() { return false; }

void AppleScriptControl::close(const std::string& id) {
    (void)platform::osascript("tell application \"Ghostty\" to close terminal id \"" + applescript_escape(id) + "\"",
                              osascript);
}

// ---- X11 ----

std::vector<std::string> X11Control::grid_windows() const { return x11_windows_titled(xdotool, grid_title_regex); }

std::vector<std::string> X11Control::pin_windows() const { return x11_windows_titled(xdotool, pin_title_regex); }

namespace {
// xterm and Debian's wrappers around it (x-terminal-emulator is lxterm,
// which runs uxterm or koi8rxterm) send Alt+key as an eight-bit character
// unless told otherwise; tmux's Alt bindings need the key as ESC + key.
bool xterm_family(const std::string& program) {
    std::error_code ec;
    const std::string path = std::filesystem::canonical(proc::find_program(program).value_or(program), ec).string();
    const std::string_view name = files::base_name(path);
    for (const char* x : {"xterm", "uxterm", "lxterm", "koi8rxterm"})
        if (name == x) return true;
    return false;
}

Status start_terminal(const std::string& configured, const std::string& title, const std::string& command) {
    std::string term = configured;
    if (term.empty()) term = proc::find_program("x-terminal-emulator").value_or("xterm");
    std::vector<std::string> args{"-T", title};
    if (xterm_family(term)) args.insert(args.end(), {"-xrm", "*metaSendsEscape: true"});
    args.insert(args.end(), {"-e", "/bin/sh", "-c", command});
    auto c = proc::cmd(term, args);
    // The title and the tmux client inside need a UTF-8 locale.
    c.env.emplace_back("LC_CTYPE", host::tmux_locale);
    if (auto r = proc::spawn_detached(c); !r) return r.context("open terminal window: " + term + ": ");
    return {};
}
}  // namespace

x11::PixelRect grid_terminal_rect(const x11::PixelRect& a) {
    int w = a.width * 9 / 10, h = a.height * 9 / 10;
    return x11::PixelRect{a.x + (a.width - w) / 2, a.y + (a.height - h) / 2, w, h};
}

Status X11Control::open_window(const std::string& command) {
    auto before = grid_windows();
    if (auto r = start_terminal(terminal, grid_title, command); !r) return r;
    // The window shows a moment later; recording its class and sizing it are
    // best effort and must not hold up the caller.
    X11Control self = *this;
    std::thread([self, before = std::move(before)] {
        auto area = x11::main_work_area();
        // A loaded machine can take seconds to map a new terminal.
        for (int tries = 0; tries < 600; ++tries) {
            // Sized once it is mapped: a terminal sets its own size while it
            // starts, which would undo a size given before.
            for (const auto& id : x11_windows_titled(self.xdotool, grid_title_regex, true)) {
                if (std::find(before.begin(), before.end(), id) != before.end()) continue;
                // The companions find the terminal's windows by class, and
                // x-terminal-emulator may be any terminal.
                if (auto w = parse_int<unsigned long>(id)) (void)x11::record_terminal_class(*w);
                if (!area) return;
                x11::PixelRect r = grid_terminal_rect(x11::to_pixels(*area));
                (void)proc::run(proc::cmd(self.xdotool, {"windowsize", id, std::to_string(r.width),
                                                         std::to_string(r.height), "windowmove", id,
                                                         std::to_string(r.x), std::to_string(r.y)}));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
    return {};
}

Result<std::string> X11Control::open_split(const std::string& command) {
    auto grid = grid_windows();
    if (grid.empty()) return fail("open the grid in a terminal window first");
    if (auto r = start_terminal(terminal, pin_title, command); !r) return r.error();
    // The pinned terminal closes by itself when its tmux client ends, so it
    // needs no id of its own.
    return grid.front() + "|";
}

Result<bool> X11Control::focus_grid() { return activate_first(xdotool, grid_windows()); }

// The pin has a terminal window of its own here, and the grid's does not
// show the pinned window (its hook turns away from it).
Result<bool> X11Control::focus_pin() { return activate_first(xdotool, pin_windows()); }

void X11Control::close(const std::string& id) {
    if (!id.empty()) (void)proc::run(proc::cmd(xdotool, {"windowkill", id}));
}

// ---- no display ----

namespace {
std::string no_display(const std::string& hint) {
    return "no graphical display to open a terminal on (DISPLAY is not set); attach by hand with \"" + hint + "\"";
}
}  // namespace

Status NoDisplayControl::open_window(const std::string&) { return fail(no_display(grid_attach_hint())); }
Result<std::string> NoDisplayControl::open_split(const std::string&) { return fail(no_display(pin_attach_hint())); }
Result<bool> NoDisplayControl::focus_grid() { return fail(no_display(grid_attach_hint())); }
Result<bool> NoDisplayControl::focus_pin() { return false; }
void NoDisplayControl::close(const std::string&) {}

// ---- selection ----

std::shared_ptr<Control> host_terminal() {
    if constexpr (host::is_macos) return std::make_shared<AppleScriptControl>();
    if (env_nonempty("DISPLAY")) return std::make_shared<X11Control>();
    return std::make_shared<NoDisplayControl>();
}

}  // namespace qm::platform
