// Pane navigation bound to keys, hooks and pop-ups: each does the small tmux
// action its name says.
#include <algorithm>
#include <dirent.h>
#include <iostream>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"
#include "tools/qm/store.hpp"
#include "tools/qm/tmx.hpp"
#include "tools/qm/verbs.hpp"
#include "tools/qm/waiting.hpp"

namespace qm::tool::verb {

namespace {

using tmux::opt::lazy_cmd;
using tmux::opt::lazy_cwd;
using tmux::opt::size_cache_base;
using tmux::opt::size_layout;
using tmux::opt::size_pane;
using tmux::opt::size_panes;
using tmux::opt::size_skip_grow;

// The -t option wins and must be a pane id; without it the current pane is used, and the call
// fails when there is none.
Result<std::string> target_pane(const Args& a) {
    if (auto t = a.value("-t")) {
        if (!valid_pane_id(*t)) return fail("not a pane id: " + shown(*t));
        return *t;
    }
    if (auto p = current_pane()) return *p;
    return fail("no current pane (is the quiltmark tmux server running?)");
}

// Like target_pane, but the pane comes from the first positional argument instead of -t.
Result<std::string> pane_arg(const Args& a) {
    if (!a.pos.empty()) {
        if (!valid_pane_id(a.pos[0])) return fail("not a pane id: " + a.pos[0]);
        return a.pos[0];
    }
    if (auto p = current_pane()) return *p;
    return fail("no current pane");
}

// Drops a tmux call's output and keeps only whether it failed.
Status check(const Result<std::string>& r) {
    if (!r) return r.error();
    return {};
}

// Pop-ups close when the tool ends; keep the text up until the user is done.
// A pop-up has the terminal at both ends: output piped on (`qm keys | head`)
// has nobody reading it who would press Enter.
void wait_for_enter() {
    if (!::isatty(0) || !::isatty(1)) return;
    std::cout << "\n(Enter closes)" << std::flush;
    std::string line;
    std::getline(std::cin, line);
}

// Drops '#', line breaks and tabs from text bound for the one-line status output; for example
// "a#b\tc" becomes "abc".
std::string no_hash(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '#' && c != '\n' && c != '\r' && c != '\t') out += c;
    return out;
}

// Clears each sizing option the half and spot modes store on the window; each unset's failure is
// ignored, so this always succeeds.
Status unset_size_state(const std::string& pane) {
    for (const char* o : {size_layout, size_pane, size_panes, size_cache_base})
        (void)tmux({"set-option", "-w", "-u", "-t", pane, o});
    return {};
}

// Reapplies the layout saved before the first halving, then clears the sizing state; with nothing
// saved, only the state is cleared. Surrounding quotes on the stored layout are trimmed first.
Status size_restore(const std::string& pane) {
    std::string saved(trim(window_option(pane, size_layout), "\""));
    if (!saved.empty())
        if (auto r = tmux({"select-layout", "-t", pane, saved}); !r) return r.error();
    return unset_size_state(pane);
}

Status size_half(const std::string& pane) {
    // resize-pane -Z toggles zoom, so a zoomed window is unzoomed instead of halved.
    if (tmux_format(pane, "#{window_zoomed_flag}").value_or("") == "1")
        return check(tmux({"resize-pane", "-Z", "-t", pane}));
    auto dims = tmux_format(pane, "#{window_width} #{window_height} #{window_layout} #{window_panes}");
    if (!dims) return fail("no pane " + shown(pane));
    // A layout has no blanks; anything but four words, three of them
    // numbers, is not an answer to act on (a zero would size the pane to 1x1).
    auto parts = words(*dims);
    std::optional<unsigned> w, h, panes;
    if (parts.size() == 4) {
        w = parse_int<unsigned>(parts[0]);
        h = parse_int<unsigned>(parts[1]);
        panes = parse_int<unsigned>(parts[3]);
    }
    if (!w || !h || !panes) return fail("could not read the window's size: " + shown(*dims));
    const std::string layout(parts[2]);
    // A single pane fills the window and there is nothing to halve; this returns before any state
    // is stored.
    if (*panes < 2) return {};
    // Only the first halving saves the layout, so restore returns to the layout from before any
    // halving, not to the previous half size.
    if (window_option(pane, size_layout).empty())
        if (auto r = tmux({"set-option", "-w", "-t", pane, size_layout, layout}); !r) return r.error();
    // Records which pane was halved so a later spot call can tell that focus has moved away from
    // it.
    if (auto r = tmux({"set-option", "-w", "-t", pane, size_pane, pane}); !r) return r.error();
    // Halves each dimension; for example 161x40 asks for 80x20, and std::max stops a 1-wide window
    // from asking for 0.
    return check(tmux({"resize-pane", "-t", pane, "-x", std::to_string(std::max(1u, *w / 2)), "-y",
                       std::to_string(std::max(1u, *h / 2))}));
}

}  // namespace

// With no positional argument, prints the status text for the target pane; otherwise set TEXT or
// clear sets or unsets the window's viewing option.
Status viewing(const Args& a) {
    auto pane = target_pane(a);
    if (a.pos.empty()) {
        // The status line asks every few seconds: say what the focused agent is doing.
        if (!pane) return {};
        // A missing, unreadable or malformed progress record prints nothing and still succeeds, so
        // the status line stays blank.
        auto text = store::read("progress/" + store::pane_key(*pane) + ".json");
        if (!text) return {};
        auto j = json::parse(trim(*text));
        if (!j || !j->is_object()) return {};
        auto str = [&](const char* k) {
            auto it = j->find(k);
            return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string line = "● " + str("tool");
        std::string detail = str("detail");
        // A detail with no spaces is treated as a path and cut to its last part; for example
        // "/src/a/main.cpp" shows as "main.cpp".
        if (detail.find(' ') == std::string::npos) detail = std::string(files::base_name(detail));
        // Only the first 28 bytes of the detail are shown.
        if (!detail.empty()) line += " " + detail.substr(0, 28);
        if (auto t = j->find("todos"); t != j->end() && t->is_object() && t->contains("total") &&
                                       t->contains("done") && (*t)["total"].is_number() && (*t)["done"].is_number())
            line += " " + std::to_string((*t)["done"].get<uint64_t>()) + "/" +
                    std::to_string((*t)["total"].get<uint64_t>());
        std::cout << no_hash(line) << " \n";
        return {};
    }
    if (!pane) return pane.error();
    const std::string& what = a.pos[0];
    if (what == "set") {
        if (a.pos.size() != 2) return fail("set wants the text");
        return check(tmux({"set-option", "-w", "-t", *pane, tmux::opt::viewing, a.pos[1]}));
    }
    if (what == "clear") {
        if (a.pos.size() != 1) return fail("clear takes nothing more");
        return check(tmux({"set-option", "-w", "-u", "-t", *pane, tmux::opt::viewing}));
    }
    return fail("want set TEXT or clear, got " + shown(what));
}

// Dispatches on the mode word: full toggles zoom, half and restore work as above, and spot makes
// the sizing follow focus.
Status size(const Args& a) {
    auto pane = target_pane(a);
    if (!pane) return pane.error();
    const std::string& how = a.pos[0];
    if (how == "full") return check(tmux({"resize-pane", "-Z", "-t", *pane}));
    if (how == "half") return size_half(*pane);
    if (how == "restore") return size_restore(*pane);
    if (how == "spot") {
        // Focus moved: a temporary resize follows the focused pane.
        std::string sized = window_option(*pane, size_pane);
        // Nothing has been sized, or the sized pane still has focus, so the layout is left alone.
        if (sized.empty() || sized == *pane) return {};
        // With the skip-grow option set to "1", the old size is undone but the newly focused pane
        // is not halved.
        if (window_option(*pane, size_skip_grow) == "1") return size_restore(*pane);
        // Restoring before halving means the new pane is sized from the saved layout rather than
        // from the shrunken one.
        if (auto s = size_restore(*pane); !s) return s;
        return size_half(*pane);
    }
    return fail("want spot, full, half or restore, got " + shown(how));
}

Status repaint(const Args&) {
    // Redraws every attached client; a missing server or an empty client list is not an error, and
    // each refresh failure is ignored.
    auto clients = tmux({"list-clients", "-F", "#{client_name}"});
    if (!clients) return {};
    for (const auto& c : split_lines(*clients))
        if (!c.empty()) (void)tmux({"refresh-client", "-t", c});
    return {};
}

// Starts a pane's deferred command once; a pane with no stored lazy command is left as it is.
Status lazy_start(const Args& a) {
    const std::string& pane = a.pos[0];
    if (!valid_pane_id(pane)) return fail("not a pane id: " + shown(pane));
    std::string cmd = pane_option(pane, lazy_cmd);
    if (cmd.empty()) return {};
    std::string cwd = pane_option(pane, lazy_cwd);
    // Unset first: the focus hook and the select hook both fire, start once.
    if (auto r = tmux({"set-option", "-p", "-u", "-t", pane, lazy_cmd}); !r) return r.error();
    (void)tmux({"set-option", "-p", "-u", "-t", pane, lazy_cwd});
    // respawn-pane -k replaces whatever runs in the pane with the stored command.
    std::vector<std::string> args{"respawn-pane", "-k", "-t", pane};
    if (!cwd.empty()) {
        // tmux reads -c as a format: a folder holding "#(...)" would run it.
        args.push_back("-c");
        args.push_back(tmux::escape_format(cwd));
    }
    args.push_back(cmd);
    return check(tmux(args));
}

// Scrolls through copy mode. Page and half-page-up moves enter copy mode first when needed; with
// no option, it leaves copy mode, which returns the view to the bottom.
Status bottom(const Args& a) {
    auto pane = target_pane(a);
    if (!pane) return pane.error();
    const std::string& p = *pane;
    bool in_mode = tmux_format(p, "#{pane_in_mode}").value_or("") == "1";
    // Enters copy mode when the pane is not already in it, then sends the copy-mode command.
    auto copy = [&](const char* cmd) -> Status {
        if (!in_mode)
            if (auto r = tmux({"copy-mode", "-t", p}); !r) return r.error();
        return check(tmux({"send-keys", "-X", "-t", p, cmd}));
    };
    if (auto page = a.value("--page")) {
        if (*page == "up") return copy("page-up");
        // Outside copy mode, the PageDown key is passed to the program in the pane instead of
        // entering copy mode.
        if (*page == "down")
            return in_mode ? check(tmux({"send-keys", "-X", "-t", p, "page-down"}))
                           : check(tmux({"send-keys", "-t", p, "NPage"}));
        return fail("--page wants up or down, got " + shown(*page));
    }
    if (a.has("--up")) return copy("halfpage-up");
    // Scrolling down outside copy mode does nothing, since the view is already at the bottom.
    if (a.has("--down")) return in_mode ? check(tmux({"send-keys", "-X", "-t", p, "halfpage-down"})) : Status{};
    // --turn toggles: it enters copy mode here, and when the pane is already in copy mode it falls
    // through to the cancel below.
    if (a.has("--turn") && !in_mode) return check(tmux({"copy-mode", "-t", p}));
    if (in_mode) return check(tmux({"send-keys", "-X", "-t", p, "cancel"}));
    return {};
}

// Lists the waiting panes numbered from 1 and selects the chosen one; an empty answer or closed
// input cancels quietly.
Status jump(const Args&) {
    auto list = waiting();
    if (list.empty()) {
        std::cout << "nothing waits\n";
        wait_for_enter();
        return {};
    }
    size_t i = 0;
    for (const auto& w : list) {
        // Only the first line of the question is shown.
        std::string q = w.asking.substr(0, w.asking.find('\n'));
        std::cout << ++i << "  " << w.kind << "  " << w.window << "  " << w.pane << (q.empty() ? "" : "  " + q)
                  << "\n";
    }
    std::cout << "jump to: " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line) || trim(line).empty()) return {};
    std::string t(trim(line));
    auto n = parse_int<size_t>(t);
    // Zero and numbers past the end of the list are refused; entry n is list[n - 1], so typing 1
    // picks the first pane.
    if (!n || *n == 0 || *n > list.size()) return fail("no entry " + shown(t));
    return show_pane(list[*n - 1].pane);
}

// Shows git status for the pane's folder, or a sorted listing of its non-hidden names when git
// fails there.
Status files(const Args& a) {
    auto pane = pane_arg(a);
    std::string cwd = pane ? tmux_format(*pane, "#{pane_current_path}").value_or("") : std::string();
    // With no pane, or no path from tmux, it falls back to the tool's own working directory.
    if (cwd.empty()) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) cwd = buf;
    }
    std::cout << cwd << "\n";
    auto git = proc::run(proc::cmd("git", {"-C", cwd, "status", "--short"}));
    if (git && git->ok()) {
        // Git's output is made valid UTF-8 before it is printed.
        std::string out = lossy_utf8(git->out);
        std::cout << (out.empty() ? "no changes\n" : out);
    } else {
        std::vector<std::string> names;
        // An unreadable folder leaves the list empty, so only the path is printed.
        if (DIR* d = ::opendir(cwd.c_str())) {
            while (auto* e = ::readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names) std::cout << n << "\n";
    }
    wait_for_enter();
    return {};
}

// Copies into the tmux paste buffer: with --at, one trimmed screen row of the given pane;
// otherwise the pane's whole visible screen.
Status grab(const Args& a) {
    if (auto at = a.value("--at")) {
        if (!valid_pane_id(*at)) return fail("not a pane id: " + shown(*at));
        // --at takes exactly one positional argument, the row.
        if (a.pos.size() != 1) return fail("--at wants a pane and a row");
        const std::string& r = a.pos[0];
        auto row = parse_int<size_t>(r);
        if (!row) return fail("not a row: " + shown(r));
        auto screen = tmux({"capture-pane", "-p", "-t", *at});
        if (!screen) return screen.error();
        auto lines = split_lines(*screen);
        // Rows count from 0 at the top of the captured screen.
        if (*row >= lines.size()) return fail("row " + r + " is outside the pane");
        std::string text(trim(lines[*row]));
        if (text.empty()) return {};
        // The "--" ends the options, so text starting with '-' is not read as one; a blank row
        // copies nothing.
        if (auto s = tmux({"set-buffer", "--", text}); !s) return s.error();
        return {};
    }
    auto pane = pane_arg(a);
    if (!pane) return pane.error();
    // -J joins wrapped lines, so a long line is copied as one.
    auto screen = tmux({"capture-pane", "-p", "-J", "-t", *pane});
    if (!screen) return screen.error();
    auto lines = split_lines(*screen);
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    std::string text;
    // Trailing blank lines were dropped above; each remaining line loses its trailing blanks and
    // gets one newline, so text is empty only when the screen was blank.
    for (const auto& l : lines) {
        text += trim_end(l, blank_chars);
        text += '\n';
    }
    if (text.empty()) {
        std::cout << "nothing to copy\n";
    } else {
        if (auto s = tmux({"set-buffer", "--", text}); !s) return s.error();
        std::cout << "copied " << lines.size() << " lines from " << *pane << " (paste with prefix ])\n";
    }
    wait_for_enter();
    return {};
}

// Prints the key bindings as fixed text; it does not read them from tmux.
Status keys(const Args&) {
    std::cout << "quiltmark keys\n"
                 "  M-1 … M-9      select pane 0 … 8 of the window\n"
                 "  M-I M-K M-J M-L  move up, down, left, right\n"
                 "  M-N / M-M      next / previous waiting pane\n"
                 "  C-Tab          next pane\n"
                 "  M-Z / M-H      zoom the pane / half size\n"
                 "  M-B M-U M-D    bottom, scroll up, scroll down\n"
                 "  M-A            toggle scrolling\n"
                 "  M-k            jump to a waiting pane\n"
                 "  M-F            files changed in the pane's folder\n"
                 "  M-C            copy the pane's screen\n"
                 "  M-R            scratch window\n"
                 "  M-W            close the window\n"
                 "  prefix n / p   next / previous window\n";
    wait_for_enter();
    return {};
}

Status dictate_watch(const Args&) {
    // Kept alive by its launch agent: with no dictation app to follow here it
    // waits quietly until stopped, rather than exiting into a restart loop.
    std::cerr << "qm dictate watch: no dictation app here; waiting\n";
    // pause returns only after a signal handler runs, so the loop keeps waiting and the function
    // never returns.
    for (;;) ::pause();
}

// Only reports that nothing was arranged, and succeeds.
Status snap(const Args&) {
    std::cout << "snap: no desktop window manager tool here; nothing arranged\n";
    return {};
}

}  // namespace qm::tool::verb
