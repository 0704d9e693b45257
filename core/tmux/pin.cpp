#include "core/tmux/pin.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/tmux/session_options.hpp"
#include "core/tmux/terminal.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tmux {

namespace {

std::string temp_dir() {
    if (auto t = env_nonempty("TMPDIR")) {
        std::string d = *t;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }
    return "/tmp";
}

// Writes the options to a fresh private file nobody else can have prepared
// (exclusive, no link followed, 0600, unguessable name); answers its path.
std::optional<std::string> write_option_file(const std::string& text) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto rnd = files::random_hex(8);
        if (!rnd) return std::nullopt;
        std::string path = temp_dir() + "/qm-pin-opts-" + std::to_string(::getpid()) + "-" + *rnd + ".conf";
        files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        if (files::write_all(fd.fd, text) != 0 || ::close(fd.release()) != 0) {
            ::unlink(path.c_str());
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

// The pin session gets the main session's own options once, when it is made.
void copy_options_to_pin() {
    auto shown = tmux({"show-options", "-t", main_scope});
    if (!shown) return;
    auto path = write_option_file(copy_session_options(*shown, pin_scope));
    if (!path) return;
    (void)tmux({"source-file", "-q", *path});
    ::unlink(path->c_str());
}

// The id of the main session's window with exactly this name.
Result<std::optional<std::string>> window_id_of(std::string_view name) {
    auto out = tmux({"list-windows", "-t", main_target, "-F", "#{window_id}|#{window_name}"});
    if (!out) return out.error();
    for (const auto& line : split_lines(*out)) {
        auto bar = line.find('|');
        if (bar != std::string::npos && std::string_view(line).substr(bar + 1) == name)
            return std::optional<std::string>(line.substr(0, bar));
    }
    return std::optional<std::string>();
}

// The main status line's current-window tab as the pin session shows it: alone, marked pinned.
std::string pin_status_format(std::string_view current_format) {
    std::string s(trim(current_format));
    auto erase_all = [&s](std::string_view what, std::string_view with) {
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
            s.replace(at, what.size(), with);
    };
    erase_all("range=window|#{window_index},", "");
    erase_all("#[norange]", "");
    erase_all(" \u25c6 ", " \u25c6 pinned \u00b7 ");
    return "#[align=left]" + s + "#[align=right]#{T:status-right}";
}

Step ignored(std::vector<std::string> args) { return {std::move(args), true, false, {}}; }
Step stopping(std::vector<std::string> args) { return {std::move(args), false, false, {}}; }

std::vector<Step> sizing_steps(bool pinned) {
    return {ignored({"set-option", "-g", "window-size", pinned ? "largest" : "latest"}),
            ignored({"set-option", "-gw", "aggressive-resize", pinned ? "on" : "off"})};
}

}  // namespace

std::string copy_session_options(std::string_view options, std::string_view session) {
    std::string out;
    for (const auto& line : split_lines(options)) {
        if (trim(line).empty()) continue;
        out += "set-option -t " + std::string(session) + " " + line + "\n";
    }
    return out;
}

Status open_pin_split(terminal::Control& term) {
    auto ids = term.open_split(terminal::attach_command(pin_session));
    if (!ids) return ids.error();
    auto bar = ids->find('|');
    std::string roam = bar == std::string::npos ? *ids : ids->substr(0, bar);
    std::string pin_term;
    if (bar != std::string::npos) {
        pin_term = ids->substr(bar + 1);
        if (auto next = pin_term.find('|'); next != std::string::npos) pin_term.resize(next);
    }
    (void)run_steps({ignored({"set-option", "-g", opt::roam_term, roam}),
                     ignored({"set-option", "-g", opt::pin_term, pin_term})});
    return {};
}

Status pin_set(std::string_view window, terminal::Control& term) {
    if (!meta_exists()) return fail(msg_no_grid);
    auto found = window_id_of(window);
    if (!found) return found.error();
    if (!*found) return fail("no workspace window named " + std::string(window));
    const std::string id = **found;
    const std::string at = std::string(pin_scope) + id;

    if (!session_exists()) {
        if (auto r = tmux({"new-session", "-d", "-t", main_target, "-s", pin_session}); !r) return r.error();
        copy_options_to_pin();
    }
    // Two clients: the pin session's title and hook with the reading of the
    // main status line's format, then the rest, which needs that format.
    auto look = run_steps({
        stopping({"set-option", "-t", pin_scope, "set-titles", "on"}),
        stopping({"set-option", "-t", pin_scope, "set-titles-string",
                  std::string(terminal::pin_title) + " \u2014 #{?@name,#{@name},#W}"}),
        stopping({"set-hook", "-t", pin_scope, "session-window-changed",
                  "if -F \"#{!=:#{window_id}," + id + "}\" \"select-window -t " + at + "\""}),
        ignored({"show-option", "-gwv", "window-status-current-format"}),
    });
    if (!look) return look.error();
    std::vector<Step> rest;
    if (const auto& fmt = look->back())
        rest.push_back(ignored({"set-option", "-t", pin_scope, "status-format[0]", pin_status_format(*fmt)}));
    rest.push_back(stopping({"select-window", "-t", at}));
    rest.push_back(ignored({"display-message", "-d", "1200", "-t", pin_scope, "\u25c6 pinned  #{?@name,#{@name},#W}"}));
    for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {opt::pin, id}, {opt::pin_session, pin_session}, {opt::pin_roam, main_session}})
        rest.push_back(stopping({"set-option", "-g", name, value}));
    for (auto& s : mru_steps(id)) rest.push_back(std::move(s));
    for (auto& s : sizing_steps(true)) rest.push_back(std::move(s));
    rest.push_back(ignored({"list-clients", "-t", pin_target}));
    auto done = run_steps(rest);
    if (!done) return done.error();

    const auto& clients = done->back();
    if (clients && !trim(*clients).empty()) return {};
    return open_pin_split(term);
}

Status pin_clear(terminal::Control& term) {
    // One client, every command best effort. The split's terminal id is read
    // before it is unset; the hooks' second half follows only their first.
    std::vector<Step> steps{ignored({"show-option", "-gqv", opt::pin_term})};
    for (auto name : {opt::pin, opt::pin_session, opt::pin_roam, opt::pin_term, opt::roam_term})
        steps.push_back(ignored({"set-option", "-gu", name}));
    auto mru = mru_steps(std::nullopt);
    for (size_t k = 0; k < mru.size(); ++k) {
        mru[k].ignored = true;
        mru[k].needs_previous = k > 0;
        steps.push_back(std::move(mru[k]));
    }
    for (auto& s : sizing_steps(false)) steps.push_back(std::move(s));
    // Fails harmlessly when there is no pin session.
    steps.push_back(ignored({"kill-session", "-t", pin_target}));
    std::optional<std::string> term_id;
    if (auto done = run_steps(steps); done && done->front()) {
        auto t = trim(*done->front());
        if (!t.empty()) term_id = std::string(t);
    }
    if (term_id) {
        // Give the split's tmux client a moment to end before its terminal goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        term.close(*term_id);
    }
    return {};
}

Result<std::optional<PinState>> pin_status() {
    auto pin = pin_window();
    if (!pin) return std::optional<PinState>();
    // tmux answers a display-message for a missing window without an error,
    // so the id leads the answer and proves the window is still there.
    auto out = tmux({"display-message", "-p", "-t", *pin, "#{window_id}|#{?@name,#{@name},#W}|#{window_name}"});
    if (!out) return out.error();
    std::string_view t = trim(*out);
    const std::string lead = *pin + "|";
    if (!t.starts_with(lead)) return fail("the pinned window " + *pin + " is gone");
    t.remove_prefix(lead.size());
    PinState st;
    auto bar = t.find('|');
    st.name = std::string(t.substr(0, bar));
    if (bar != std::string_view::npos) {
        auto rest = t.substr(bar + 1);
        st.window = std::string(rest.substr(0, rest.find('|')));
    }
    return std::optional<PinState>(std::move(st));
}

Status focus_terminal(terminal::Control& term) {
    auto found = term.focus_grid();
    if (!found) return found.error();
    if (!*found) return fail(msg_no_grid_window);
    return {};
}

}  // namespace qm::tmux
