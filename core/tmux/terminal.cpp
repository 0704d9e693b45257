#include "core/tmux/terminal.hpp"

#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux::terminal {

namespace {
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

Result<bool> focus_ghostty_grid(const std::string& osascript, const std::string& pgrep) {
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
        std::string code = r->code ? "Some(" + std::to_string(*r->code) + ")" : "None";
        return fail("osascript exited " + code + ": " + std::string(trim(lossy_utf8(r->err))) +
                    " \u2014 grant Automation permission in System Settings \u203a Privacy & Security \u203a "
                    "Automation");
    }
    auto n = parse_int<int32_t>(trim(lossy_utf8(r->out)));
    return n && *n >= 1;
}

std::vector<std::string> x11_grid_windows(const std::string& xdotool, bool visible_only) {
    return x11_windows_titled(xdotool, grid_title_regex, visible_only);
}

std::vector<std::string> x11_pin_windows(const std::string& xdotool) {
    return x11_windows_titled(xdotool, pin_title_regex);
}

Result<bool> focus_x11_grid(const std::string& xdotool) { return activate_first(xdotool, x11_grid_windows(xdotool)); }

Result<bool> raise_terminal_of(std::string_view pane) {
    // Ghostty shows the pin as a split inside the grid's window, so that
    // window is the one to bring up for every pane.
    if constexpr (host::is_macos) return focus_ghostty_grid();
    if (!env_nonempty("DISPLAY")) return false;
    // On X11 the pin has a terminal window of its own, and the grid's does
    // not show the pinned window (its hook turns away from it).
    if (in_pinned_window(pane)) {
        auto pinned = activate_first("xdotool", x11_pin_windows());
        if (!pinned || *pinned) return pinned;
    }
    return focus_x11_grid();
}

std::string attach_hint(std::string_view session) {
    return std::string("tmux -L ") + host::tmux_socket + " attach -t " + std::string(session);
}

std::string attach_command(std::string_view session) {
    return std::string(host::tmux_program) + " -L " + host::tmux_socket + " attach-session -t " +
           std::string(session);
}

// ---- recording ----

Status RecordingControl::open_window(const std::string& command) {
    std::lock_guard lock(mu_);
    calls_.push_back("open_window " + command);
    return window_answer;
}

Result<std::string> RecordingControl::open_split(const std::string& command) {
    std::lock_guard lock(mu_);
    calls_.push_back("open_split " + command);
    return split_answer;
}

Result<bool> RecordingControl::focus_grid() {
    std::lock_guard lock(mu_);
    calls_.push_back("focus_grid");
    return focus_answer;
}

void RecordingControl::close(const std::string& id) {
    std::lock_guard lock(mu_);
    calls_.push_back("close " + id);
}

std::vector<std::string> RecordingControl::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace qm::tmux::terminal
