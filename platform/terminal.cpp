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

using tmux::terminal::attach_hint;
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

Result<bool> AppleScriptControl::focus_grid() { return tmux::terminal::focus_ghostty_grid(osascript, pgrep); }

void AppleScriptControl::close(const std::string& id) {
    (void)platform::osascript("tell application \"Ghostty\" to close terminal id \"" + applescript_escape(id) + "\"",
                              osascript);
}

// ---- X11 ----

std::vector<std::string> X11Control::grid_windows() const { return tmux::terminal::x11_grid_windows(xdotool); }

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
            for (const auto& id : tmux::terminal::x11_grid_windows(self.xdotool, true)) {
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
    if (auto r = start_terminal(terminal, pin_title, command); !r) return r;
    // The pinned terminal closes by itself when its tmux client ends, so it
    // needs no id of its own.
    return grid.front() + "|";
}

Result<bool> X11Control::focus_grid() { return tmux::terminal::focus_x11_grid(xdotool); }

void X11Control::close(const std::string& id) {
    if (!id.empty()) (void)proc::run(proc::cmd(xdotool, {"windowkill", id}));
}

// ---- no display ----

namespace {
std::string no_display(std::string_view session) {
    return "no graphical display to open a terminal on (DISPLAY is not set); attach by hand with \"" +
           attach_hint(session) + "\"";
}
}  // namespace

Status NoDisplayControl::open_window(const std::string&) { return fail(no_display("quiltmark")); }
Result<std::string> NoDisplayControl::open_split(const std::string&) { return fail(no_display("quiltmark-pin")); }
Result<bool> NoDisplayControl::focus_grid() { return fail(no_display("quiltmark")); }
void NoDisplayControl::close(const std::string&) {}

// ---- selection ----

std::shared_ptr<Control> host_terminal() {
    if constexpr (host::is_macos) return std::make_shared<AppleScriptControl>();
    if (env_nonempty("DISPLAY")) return std::make_shared<X11Control>();
    return std::make_shared<NoDisplayControl>();
}

}  // namespace qm::platform
