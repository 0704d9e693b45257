// The attention door: every change of attention state, and every question
// the state directory alone does not answer.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>
#include <unistd.h>

#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/attention/queue.hpp"
#include "core/base/text.hpp"
#include "core/tmux/terminal.hpp"
#include "core/tmux/tmux.hpp"
#include "tools/qm/chime.hpp"
#include "tools/qm/store.hpp"
#include "tools/qm/tmx.hpp"
#include "tools/qm/verbs.hpp"
#include "tools/qm/waiting.hpp"

namespace qm::tool::verb {

using chime::device_file;
using chime::mute_file;
using chime::mute_left;
using chime::notify_app;
using chime::number;
using chime::volume_file;

namespace {

// Byte cap for each send-keys piece in door_reply; utf8_floor can make a piece shorter so that no
// multibyte character is split across two pieces.
constexpr size_t reply_chunk = 4096;

// Runs before any lock is taken or tmux is called, so a malformed id fails without side effects;
// shown() quotes the offending text in the message.
Status check_pane(const std::string& pane) {
    if (!valid_pane_id(pane)) return fail("not a pane id: " + shown(pane));
    return {};
}

// The pane's session, none when the pane is not there.
std::optional<std::string> pane_session(const std::string& pane) {
    // The answer must start with this pane's id and a TAB. A failed call, or output for any other
    // pane, counts as absent; the session is everything after the TAB.
    auto s = tmux_format(pane, "#{pane_id}\t#{session_name}");
    if (!s || !s->starts_with(pane + "\t")) return std::nullopt;
    return s->substr(pane.size() + 1);
}

// display-message expands format sequences, so the text is escaped first. It shows for 1500 ms,
// and a failure is ignored because a note is only a hint.
void note(const std::string& text) { (void)tmux({"display-message", "-d", "1500", tmux::escape_format(text)}); }

// Only TAB, LF and CR become spaces, so one field stays on one output line. Unlike one_line in
// hooks.cpp, nothing is trimmed.
std::string flat(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// Looking at a finished pane is enough to release it; a question or an
// unsent reply still waits (the caller holds the lock).
Status release_finished(const std::string& pane) {
    // An unreadable log reads as empty. Only a standing kind whose queue priority is 2 gets a
    // release event; any other kind, or none, writes nothing.
    auto kind = store::standing(store::read(store::log_name).value_or(""), pane);
    if (kind && attention::queue::priority(*kind) == 2) return store::append(pane, store::ev_release, store::now());
    return {};
}

// dir is +1 for next and -1 for previous. An empty queue only shows a note and still succeeds.
Status go_relative(int dir) {
    auto list = waiting();
    if (list.empty()) {
        note("nothing waits");
        return {};
    }
    auto cur = current_pane();
    auto n = static_cast<long>(list.size());
    long at = -1;
    // If the current pane is missing or not queued, at stays -1.
    for (long i = 0; i < n; ++i)
        if (cur && list[static_cast<size_t>(i)].pane == *cur) at = i;
    // The double modulo keeps the index positive, because C++ % keeps the sign. With n=3, at=0 and
    // dir=-1: ((0-1)%3+3)%3 = 2, so it wraps to the last pane. With at=-1, next starts at the
    // first pane and prev at the last.
    long to = at < 0 ? (dir > 0 ? 0 : n - 1) : ((at + dir) % n + n) % n;
    return show_pane(list[static_cast<size_t>(to)].pane);
}

}  // namespace

// Owed entries whose pane is not among the live pane infos are skipped, not deleted. "queued"
// tells whether the same pane also stands in the waiting list.
Status door_owed(const Args& a) {
    auto entries = store::all_owed();
    auto live = attention::queue::read_pane_infos();
    std::set<std::string> queued;
    for (const auto& w : waiting()) queued.insert(w.pane);
    int64_t now = store::now();
    json::Json list = json::Json::array();
    for (auto& e : entries) {
        auto l = std::find_if(live.begin(), live.end(), [&](const attention::queue::PaneInfo& p) { return p.pane == e.pane; });
        if (l == live.end()) continue;
        json::Json j = json::Json::object();
        j["pane"] = json::text(e.pane);
        j["kind"] = json::text(e.kind);
        j["since"] = e.since;
        // age is now minus since in store::now units; the text listing divides it by 60 and labels
        // it minutes.
        j["age"] = now - e.since;
        j["window"] = json::text(l->window);
        j["cwd"] = json::text(l->path);
        j["message"] = json::text(e.message);
        j["queued"] = queued.count(e.pane) > 0;
        j["verdict"] = json::text(e.verdict);
        j["why"] = json::text(e.why);
        list.push_back(std::move(j));
    }
    // --json prints every field. The text form prints only pane, window, age and the flattened
    // message cut to 80 bytes.
    if (a.has("--json")) {
        std::cout << json::dump(list) << "\n";
        return {};
    }
    if (list.empty()) std::cout << "nothing owed\n";
    for (const auto& j : list)
        std::cout << j["pane"].get<std::string>() << "  " << j["window"].get<std::string>() << "  "
                  << j["age"].get<int64_t>() / 60 << "m  " << flat(j["message"].get<std::string>()).substr(0, 80)
                  << "\n";
    return {};
}

// One lock covers both steps, so no hook can record between removing the owed record and releasing
// a finished pane.
Status door_owed_dismiss(const Args& a) {
    const std::string& pane = a.pos[0];
    if (auto s = check_pane(pane); !s) return s;
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    if (auto s = store::remove("owed/" + store::pane_key(pane) + ".json"); !s) return s;
    return release_finished(pane);
}

// Trailing line breaks are dropped because Enter is sent once, on its own, after all the text.
Status door_reply(const Args& a) {
    const std::string& pane = a.pos[0];
    if (auto s = check_pane(pane); !s) return s;
    std::string text = read_stdin();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Checked before the first piece goes: a later one would be refused.
    if (has_nul(text)) return fail("the reply holds a NUL byte; nothing was sent");
    // The pane must exist before anything is typed into it.
    if (!pane_session(pane)) return fail("no pane " + shown(pane));
    // A pane in a mode such as copy mode would take the keys itself, so the mode is cancelled
    // first; the cancel's result is ignored.
    if (tmux_format(pane, "#{pane_in_mode}").value_or("") == "1") (void)tmux({"send-keys", "-t", pane, "-X", "cancel"});
    // tmux caps the size of one command: long replies go in pieces cut at
    // character boundaries.
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8_floor(std::string_view(text).substr(at), reply_chunk);
        // -l sends the piece literally, and -- keeps a piece that starts with '-' from being read
        // as an option. On failure, pieces already sent stay typed, and the pane is neither
        // released nor cleared.
        if (auto r = tmux({"send-keys", "-t", pane, "-l", "--", text.substr(at, n)}); !r) return r.error();
        at += n;
    }
    if (auto r = tmux({"send-keys", "-t", pane, "Enter"}); !r) return r.error();
    // The lock is taken only after the keys are sent, so typing does not hold up other writers;
    // the release comes before the owed record is removed.
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    if (auto s = store::release(pane, store::now()); !s) return s;
    return store::remove("owed/" + store::pane_key(pane) + ".json");
}

Status door_goto(const Args& a) {
    const std::string& pane = a.pos[0];
    if (auto s = check_pane(pane); !s) return s;
    if (auto s = show_pane(pane); !s) return s;
    // A jump comes from outside the terminal (the dashboard, the pill, a
    // banner), so the terminal showing the pane comes to the front too: the
    // pinned one for the pinned window, else the grid's. Best effort: the
    // pane is selected either way, and no terminal may show it.
    (void)tmux::terminal::raise_terminal_of(pane, *a.terminal);
    return {};
}

// Three forms: --raw prints seconds left, no argument prints a sentence, and a value sets or
// clears the mute.
Status door_mute(const Args& a) {
    if (a.has("--raw")) {
        if (!a.pos.empty()) return fail("--raw takes no value");
        auto left = mute_left();
        if (!left) return left.error();
        // The desktop reads this as a u32 of seconds.
        std::cout << std::min<int64_t>(*left, UINT32_MAX) << "\n";
        return {};
    }
    if (a.pos.empty()) {
        auto left = mute_left();
        if (!left) return left.error();
        // Minutes are rounded up: 61 seconds left gives (61+59)/60 = 2 min.
        if (*left > 0) std::cout << "muted, " << (*left + 59) / 60 << " min left\n";
        else std::cout << "not muted\n";
        return {};
    }
    const std::string& v = a.pos[0];
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    // Any u32 of minutes, as the desktop may send.
    auto minutes = v == "off" ? std::optional<uint64_t>(0) : number(v);
    // The file holds an absolute deadline, not a duration: 5 minutes writes now+300. off or 0
    // removes the file. A u32 of minutes times 60 still fits in int64.
    if (!minutes || *minutes > UINT32_MAX) return fail("want off, --raw or minutes, got " + shown(v));
    if (*minutes == 0) return store::remove(mute_file);
    return store::write(mute_file, std::to_string(store::now() + static_cast<int64_t>(*minutes) * 60) + "\n");
}

Status door_device(const Args& a) {
    if (a.has("--list")) {
        // When no notify app is found, --list prints nothing and still succeeds.
        auto app = notify_app();
        if (!app) return {};
        auto r = proc::run(proc::cmd(*app, {"--devices"}));
        if (!r) return r.context("could not run the notify app: ");
        if (!r->ok()) return fail("the notify app failed: " + std::string(trim(lossy_utf8(r->err))));
        std::cout << lossy_utf8(r->out);
        return {};
    }
    // --raw drops the label; either form prints the current device and ignores any positional
    // value when --raw is given.
    if (a.has("--raw") || a.pos.empty()) {
        std::cout << (a.has("--raw") ? "" : "chime device: ") << chime::device() << "\n";
        return {};
    }
    std::string uid(trim(a.pos[0]));
    if (uid.empty() || uid.find('\n') != std::string::npos) return fail("want a uid or auto");
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    // auto removes the device file instead of storing the word.
    if (uid == "auto") return store::remove(device_file);
    return store::write(device_file, uid + "\n");
}

Status door_volume(const Args& a) {
    if (a.has("--raw") || a.pos.empty()) {
        if (a.has("--raw") && !a.pos.empty()) return fail("--raw takes no value");
        unsigned level = chime::volume();
        std::cout << (a.has("--raw") ? "" : "volume ") << level << "\n";
        return {};
    }
    auto n = number(a.pos[0]);
    // 0 and 100 are both accepted; anything that is not a number, or is above 100, fails before
    // the lock is taken.
    if (!n || *n > 100) return fail("volume is 0-100, got " + a.pos[0]);
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    return store::write(volume_file, std::to_string(*n) + "\n");
}

Status door_status(const Args&) {
    size_t input = 0, unsent = 0, done = 0;
    for (const auto& w : waiting()) {
        // Any kind other than input or unsent counts under the check mark.
        if (w.kind == store::ev_input) ++input;
        else if (w.kind == store::ev_unsent) ++unsent;
        else ++done;
    }
    std::string line;
    if (input) line += " ⚠ " + std::to_string(input);
    if (unsent) line += " ↩ " + std::to_string(unsent);
    if (done) line += " ✓ " + std::to_string(done);
    // A glance at the status line: the queue counts still show when the mute
    // file does not read (door mute says why).
    if (int64_t left = mute_left().value_or(0)) line += " ♪̸ " + std::to_string((left + 59) / 60) + "m";
    // Nothing at all is printed when every count is zero and there is no mute marker.
    if (!line.empty()) std::cout << line << " \n";
    return {};
}

// Same rule as dismiss, without removing the owed record: only a finished pane is released.
Status door_seen(const Args& a) {
    const std::string& pane = a.pos[0];
    if (auto s = check_pane(pane); !s) return s;
    auto lock = store::Lock::take();
    if (!lock) return lock.error();
    return release_finished(pane);
}

Status door_next(const Args&) { return go_relative(1); }
Status door_prev(const Args&) { return go_relative(-1); }

Status door_step(const Args& a) {
    const std::string& d = a.pos[0];
    auto cur = current_pane();
    if (!cur) return fail("no current pane");
    // d becomes a select-pane flag, so "L" gives -L; the pane that moves is the current one.
    if (auto r = tmux({"select-pane", "-t", *cur, "-" + d}); !r) return r.error();
    return {};
}

Status door_pane(const Args& a) {
    auto index = number(a.pos[0]);
    // An index above 63 is refused before tmux is asked.
    if (!index || *index > 63) return fail("want a pane index, got " + a.pos[0]);
    auto cur = current_pane();
    if (!cur) return fail("no current pane");
    auto r = tmux({"list-panes", "-t", *cur, "-F", "#{pane_index} #{pane_id}"});
    if (!r) return r.error();
    for (const auto& line : split_lines(*r)) {
        auto f = split(line, ' ', 2);
        // number() yields an optional, compared with the requested index; the first pane whose
        // index matches is selected.
        if (f.size() == 2 && number(f[0]) == index) {
            if (auto s = tmux({"select-pane", "-t", std::string(f[1])}); !s) return s.error();
            return {};
        }
    }
    return fail("no pane " + a.pos[0] + " in this window");
}

Status door_side_pin(const Args&) {
    // With no pin set, nothing is shown and the call succeeds.
    auto id = tmux::gopt(tmux::opt::pin);
    if (!id) return {};
    // The window's @name is used when set, else its name; if the format call fails, the raw id is
    // shown.
    std::string name = tmux_format(*id, "#{?@name,#{@name},#W}").value_or(*id);
    note("◆ " + name + " is pinned beside the grid");
    return {};
}

Status pill(const Args&) {
    auto list = waiting();
    if (list.empty()) return {};
    const auto& w = list.front();
    // Output is one TAB-separated line for the front of the queue: kind, queue length, window and
    // pane, then the question when it is not blank. Free text is flattened so the columns cannot
    // shift. An empty queue prints nothing.
    std::cout << flat(w.kind) << "\t" << list.size() << "\t" << flat(w.window) << "\t" << w.pane;
    if (!trim(w.asking).empty()) std::cout << "\t" << flat(trim(w.asking));
    std::cout << "\n";
    return {};
}

}  // namespace qm::tool::verb
