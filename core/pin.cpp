/*
 * Keeps one window of the main tmux session shown in a second session that is grouped with it and
 * attached in its own terminal split. pin_set finds the window by name, creates the pin session
 * when needed (copying the main session's options into it through a private temp file), sets its
 * title, a hook that pulls any other window choice back to the pinned one, and a status bar, then
 * records the pin in global tmux options and opens a split when no client is attached. Those
 * global options are the state the other calls share: pin_window and pin_status read them, and
 * pin_clear unsets them, kills the session and closes the split's terminal.
 */
#include "core/pin.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

#include "core/session_options.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "core/tmux.hpp"

namespace qm::tmux {

namespace {

// Trailing slashes are dropped, so "/var/tmp/" becomes "/var/tmp" while "/" stays "/"; an unset or
// empty TMPDIR gives "/tmp".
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
    // Up to eight names are tried; only a name that already exists moves on to the next try, and
    // any other failure, including a short read from getrandom, gives up.
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char rnd[8];
        if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return std::nullopt;
        // The name holds the process id and the eight random bytes as hex, for example
        // "/tmp/qm-pin-opts-4242-<hex>.conf".
        std::string path = temp_dir() + "/qm-pin-opts-" + std::to_string(::getpid()) + "-" +
                           hex_lower(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd)) + ".conf";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        size_t done = 0;
        bool ok = true;
        // Partial writes continue from where they stopped and EINTR retries; a write of zero bytes
        // counts as failure so the loop cannot spin. Empty text writes nothing and still returns
        // the path.
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // A failed close also fails, and the half-written file is unlinked so nothing partial is
        // left behind.
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            ::unlink(path.c_str());
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

// The pin session gets the main session's own options once, when it is made.
void copy_options_to_pin() {
    // Each line of the main session's options becomes a set-option for the pin session, which tmux
    // then reads from the file.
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
    if (!out) return fail(out.error());
    for (const auto& line : split_lines(*out)) {
        auto bar = line.find('|');
        // The line is split at its first bar, so for "@3|my|win" the name compared is "my|win";
        // the first matching window wins.
        if (bar != std::string::npos && std::string_view(line).substr(bar + 1) == name)
            return std::optional<std::string>(line.substr(0, bar));
    }
    return std::optional<std::string>();
}

}  // namespace

// Blank lines are skipped; with session "x", the line "status on" becomes "set-option -t x status
// on".
std::string copy_session_options(std::string_view options, std::string_view session) {
    std::string out;
    for (const auto& line : split_lines(options)) {
        if (trim(line).empty()) continue;
        out += "set-option -t " + std::string(session) + " " + line + "\n";
    }
    return out;
}

std::optional<std::string> pin_window() {
    auto pin = gopt(opt::pin);
    // A pin option left behind after its session ended does not count as a pin.
    if (!pin || !session_exists()) return std::nullopt;
    return pin;
}

// While pinned, a window is sized to its largest client and resized aggressively; clearing sets
// "latest" and "off".
void pin_sizing(bool pinned) {
    (void)tmux({"set-option", "-g", "window-size", pinned ? "largest" : "latest"});
    (void)tmux({"set-option", "-gw", "aggressive-resize", pinned ? "on" : "off"});
}

void pin_status_bar() {
    auto fmt = tmux({"show-option", "-gwv", "window-status-current-format"});
    if (!fmt) return;
    std::string s(trim(*fmt));
    auto erase_all = [&s](std::string_view what, std::string_view with) {
        // The search resumes past each replacement, since " ◆ pinned · " itself contains " ◆ " and
        // would otherwise be matched again without end.
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
            s.replace(at, what.size(), with);
    };
    erase_all("range=window|#{window_index},", "");
    erase_all("#[norange]", "");
    erase_all(" \u25c6 ", " \u25c6 pinned \u00b7 ");
    (void)tmux_v({"set-option", "-t", pin_scope, "status-format[0]",
                  "#[align=left]" + s + "#[align=right]#{T:status-right}"});
}

Status open_pin_split() {
    auto ids = terminal::active()->open_split(terminal::attach_command(pin_session));
    if (!ids) return fail(ids.error());
    auto bar = ids->find('|');
    // The terminal answers ids separated by bars: for "a|b|c" the roam terminal is "a" and the pin
    // terminal "b"; with no bar the whole answer is roam and the pin terminal is empty.
    std::string roam = bar == std::string::npos ? *ids : ids->substr(0, bar);
    std::string pin_term;
    if (bar != std::string::npos) {
        pin_term = ids->substr(bar + 1);
        if (auto next = pin_term.find('|'); next != std::string::npos) pin_term.resize(next);
    }
    (void)tmux({"set-option", "-g", opt::roam_term, roam});
    (void)tmux({"set-option", "-g", opt::pin_term, pin_term});
    return {};
}

Status pin_set(std::string_view window) {
    // Nothing is touched unless the grid's metadata exists, and a name with no window fails before
    // any session is made.
    if (!meta_exists()) return fail(msg_no_grid);
    auto found = window_id_of(window);
    if (!found) return fail(found.error());
    if (!*found) return fail("no workspace window named " + std::string(window));
    const std::string id = **found;
    const std::string at = std::string(pin_scope) + id;

    if (!session_exists()) {
        // Created with -t, the new session joins the main target's group and so shares its
        // windows.
        if (auto r = tmux({"new-session", "-d", "-t", main_target, "-s", pin_session}); !r) return fail(r.error());
        copy_options_to_pin();
    }
    // The hook selects the pinned window again whenever the pin session's current window changes
    // to any other id.
    for (const std::vector<std::string>& c : std::initializer_list<std::vector<std::string>>{
             {"set-option", "-t", pin_scope, "set-titles", "on"},
             {"set-option", "-t", pin_scope, "set-titles-string",
              "\u25c6 quiltmark \u00b7 pinned \u2014 #{?@name,#{@name},#W}"},
             {"set-hook", "-t", pin_scope, "session-window-changed",
              "if -F \"#{!=:#{window_id}," + id + "}\" \"select-window -t " + at + "\""},
         })
        if (auto r = tmux_v(c); !r) return fail(r.error());
    pin_status_bar();
    if (auto r = tmux({"select-window", "-t", at}); !r) return fail(r.error());
    (void)tmux({"display-message", "-d", "1200", "-t", pin_scope, "\u25c6 pinned  #{?@name,#{@name},#W}"});
    // The pin is recorded only after its window is selected, so an earlier failure leaves no pin
    // in the global options.
    for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {opt::pin, id}, {opt::pin_session, pin_session}, {opt::pin_roam, main_session}})
        if (auto r = tmux({"set-option", "-g", name, value}); !r) return fail(r.error());
    if (auto r = set_mru(id); !r) return r;
    pin_sizing(true);

    auto clients = tmux({"list-clients", "-t", pin_target});
    // A failed client listing counts as no client, and a split is opened.
    if (clients && !trim(*clients).empty()) return {};
    return open_pin_split();
}

Status pin_clear() {
    // The pin terminal is read before the options holding it are unset below.
    auto term = gopt(opt::pin_term);
    for (auto name : {opt::pin, opt::pin_session, opt::pin_roam, opt::pin_term, opt::roam_term})
        (void)tmux({"set-option", "-gu", name});
    (void)set_mru(std::nullopt);
    pin_sizing(false);
    if (session_exists()) (void)tmux({"kill-session", "-t", pin_target});
    if (term) {
        // Give the split's tmux client a moment to end before its terminal goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        terminal::active()->close(*term);
    }
    return {};
}

Result<std::optional<PinState>> pin_status() {
    auto pin = gopt(opt::pin);
    // No pin, or a pin whose session has ended, answers an empty state rather than an error.
    if (!pin || !session_exists()) return std::optional<PinState>();
    // tmux answers a display-message for a missing window without an error,
    // so the id leads the answer and proves the window is still there.
    auto out = tmux({"display-message", "-p", "-t", *pin, "#{window_id}|#{?@name,#{@name},#W}|#{window_name}"});
    if (!out) return fail(out.error());
    std::string_view t = trim(*out);
    const std::string lead = *pin + "|";
    if (!t.starts_with(lead)) return fail("the pinned window " + *pin + " is gone");
    t.remove_prefix(lead.size());
    PinState st;
    auto bar = t.find('|');
    // For the answer "@5|notes|zsh", name is "notes" and window is "zsh".
    st.name = std::string(t.substr(0, bar));
    if (bar != std::string_view::npos) {
        auto rest = t.substr(bar + 1);
        st.window = std::string(rest.substr(0, rest.find('|')));
    }
    return std::optional<PinState>(std::move(st));
}

Status open_ghostty_window(const std::string& command) { return terminal::active()->open_window(command); }

Status focus_terminal() {
    auto found = terminal::active()->focus_grid();
    if (!found) return fail(found.error());
    // Finding no grid window is a failure too, with its own message.
    if (!*found) return fail(msg_no_grid_window);
    return {};
}

}  // namespace qm::tmux
