#include "core/tmux/tmux.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <mutex>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::tmux {

namespace {

// Runs tmux directly, for probes whose failure rules differ from the runner's.
Result<proc::Output> raw(std::vector<std::string> args) { return proc::run(tmux_cmd(std::move(args))); }

bool truthy(std::string_view v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }

// The main session's window names in tmux's order; empty without it. The
// listing's exit status is not looked at.
Result<std::vector<std::string>> window_names() {
    if (!meta_exists()) return std::vector<std::string>{};
    auto r = raw({"list-windows", "-t", main_target, "-F", "#{window_name}"});
    if (!r) return r.context("list-windows: ");
    return split_lines(lossy_utf8(r->out));
}

}  // namespace

namespace {
std::mutex program_mu;
std::string program_override;
}  // namespace

void set_program_override(std::string program) {
    std::lock_guard lock(program_mu);
    program_override = std::move(program);
}

std::string tmux_literal(std::string_view text) {
    // tmux drops the final ';' and, when a backslash precedes it, turns that
    // backslash into the ';': the argument x\; arrives as x; and x\\; as x\;.
    if (!text.ends_with(';')) return std::string(text);
    std::string s(text.substr(0, text.size() - 1));
    s += "\\;";
    return s;
}

namespace {
proc::Cmd client(std::vector<std::string> full) {
    std::string program = host::tmux_program;
    {
        std::lock_guard lock(program_mu);
        if (!program_override.empty()) program = program_override;
    }
    auto c = proc::cmd(std::move(program), std::move(full));
    c.env.emplace_back("LC_CTYPE", host::tmux_locale);
    return c;
}
}  // namespace

proc::Cmd tmux_cmd(std::vector<std::string> args) {
    std::vector<std::string> full{"-L", socket_name};
    full.reserve(args.size() + 2);
    for (const auto& a : args) full.push_back(tmux_literal(a));
    return client(std::move(full));
}

proc::Cmd chain_cmd(const std::vector<std::vector<std::string>>& cmds) {
    std::vector<std::string> full{"-L", socket_name};
    for (const auto& c : cmds) {
        if (c.empty()) continue;
        if (full.size() > 2) full.emplace_back(";");
        for (const auto& a : c) full.push_back(tmux_literal(a));
    }
    return client(std::move(full));
}

namespace {

// Printed after every command of a chain; no command output here is a line
// of control characters and this text. Short, with the command's short
// name: it goes after every command, and a launch's whole chain then fits
// in one client.
constexpr std::string_view step_mark = "\x1eqm\x1f";

// A client hands its whole command line to the server in one message of at
// most 16 KiB (less its headers); a longer one is refused before anything
// runs. Chains stay below this, counted as tmux packs them (each word and
// its terminating NUL).
constexpr size_t chain_budget = 16000;

size_t packed_size(const std::vector<std::string>& args) {
    size_t n = 0;
    for (const auto& a : args) n += tmux_literal(a).size() + 1;
    return n;
}

// The chain of steps from `from` on, a mark after each, as many as fit in
// one client (at least one); `taken` tells how many.
proc::Cmd marked_chain(const std::vector<Step>& steps, size_t from, size_t& taken) {
    const std::vector<std::string> mark{"display", "-p", std::string(step_mark)};
    const size_t mark_size = packed_size(mark) + 2;  // with the ";" before it
    std::vector<std::vector<std::string>> cmds;
    size_t size = 0;
    taken = 0;
    for (size_t i = from; i < steps.size(); ++i) {
        size_t more = packed_size(steps[i].args) + 2 + mark_size;
        if (taken > 0 && size + more > chain_budget) break;
        size += more;
        cmds.push_back(steps[i].args);
        cmds.push_back(mark);
        ++taken;
    }
    return chain_cmd(cmds);
}

// Splits a marked chain's output into the outputs of the commands that
// finished; answers how many did.
size_t read_marks(const std::string& out, std::vector<std::optional<std::string>>& outs, size_t from) {
    size_t done = 0;
    std::string cur;
    size_t at = 0;
    while (at < out.size() && from + done < outs.size()) {
        size_t nl = out.find('\n', at);
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        std::string_view line(out.data() + at, end - at);
        std::string_view bare = line;
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        // An output without a final newline runs into the mark's line.
        if (bare.ends_with(step_mark)) {
            cur.append(bare.substr(0, bare.size() - step_mark.size()));
            outs[from + done] = lossy_utf8(cur);
            cur.clear();
            ++done;
        } else {
            cur.append(line);
        }
        at = end;
    }
    return done;
}

}  // namespace

Result<std::vector<std::optional<std::string>>> run_steps(const std::vector<Step>& steps) {
    std::vector<std::optional<std::string>> outs(steps.size());
    // The command a step depends on: the nearest one before it that depends on nothing.
    std::vector<size_t> head(steps.size());
    for (size_t k = 0; k < steps.size(); ++k) head[k] = steps[k].needs_previous && k > 0 ? head[k - 1] : k;
    size_t i = 0;
    while (i < steps.size()) {
        if (head[i] != i && !outs[head[i]]) {
            ++i;
            continue;
        }
        // A chain only pays when more than one command is left.
        if (i + 1 < steps.size()) {
            size_t taken = 0;
            auto r = proc::run(marked_chain(steps, i, taken));
            size_t done = r ? read_marks(r->out, outs, i) : 0;
            i += done;
            if (i == steps.size()) break;
            // The whole chain ran: the rest did not fit in it.
            if (done == taken) continue;
        }
        // steps[i] stopped the chain, or the chain never ran: this command on
        // its own decides.
        auto one = tmux_v(steps[i].args);
        if (one) {
            outs[i] = std::move(*one);
        } else if (!steps[i].ignored && (!steps[i].needed || steps[i].needed())) {
            return one.error();
        }
        ++i;
    }
    return outs;
}

Result<std::string> tmux_v(const std::vector<std::string>& args) {
    auto r = proc::run(tmux_cmd(args));
    if (!r) return r.context("tmux " + debug_list(args) + ": ");
    if (!r->ok()) return fail("tmux " + debug_list(args) + " failed: " + lossy_utf8(r->err));
    return lossy_utf8(r->out);
}

Result<std::string> tmux(std::initializer_list<std::string_view> args) {
    return tmux_v(std::vector<std::string>(args.begin(), args.end()));
}

std::optional<std::string> gopt(std::string_view name) {
    auto r = tmux({"show-option", "-gqv", name});
    if (!r) return std::nullopt;
    auto t = trim(*r);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string window_target(std::string_view name) {
    return std::string(main_target) + ":=" + std::string(name);
}

bool meta_exists() {
    auto c = tmux_cmd({"has-session", "-t", main_target});
    c.input = proc::Input::inherit;
    auto r = proc::run(c);
    const bool ok = r && r->ok();
    // The page polls this every few seconds: while no server runs, tmux would
    // say "error connecting to ..." on every poll. Its words reach our
    // standard error once, and again only after a probe succeeded.
    static std::atomic<bool> said{false};
    if (ok) {
        said = false;
    } else if (r && !said.exchange(true)) {
        std::fwrite(r->out.data(), 1, r->out.size(), stdout);
        std::fwrite(r->err.data(), 1, r->err.size(), stderr);
        std::fflush(nullptr);
    }
    return ok;
}

bool session_exists() {
    auto r = raw({"has-session", "-t", pin_target});
    return r && r->ok();
}

bool window_exists(std::string_view name) {
    auto names = window_names();
    return names && std::ranges::find(*names, name) != names->end();
}

Result<std::vector<std::string>> list_windows() {
    auto names = window_names();
    if (!names) return names;
    std::erase_if(*names, [](const std::string& w) { return w == idle_window || w == scratch_window; });
    return names;
}

size_t window_pane_count(std::string_view name) {
    auto r = raw({"list-panes", "-t", window_target(name), "-F", "#{pane_id}"});
    if (!r) return 0;
    return nonblank_lines(r->out).size();
}

Result<std::vector<PaneSize>> pane_sizes(std::string_view name) {
    auto out = tmux_v({"list-panes", "-t", window_target(name), "-F", "#{pane_width}x#{pane_height}"});
    if (!out) return out.error();
    std::vector<PaneSize> v;
    for (const auto& l : split_lines(*out)) {
        auto t = trim(l);
        auto x = t.find('x');
        if (x == std::string_view::npos) continue;
        auto w = parse_int<uint16_t>(t.substr(0, x));
        auto h = parse_int<uint16_t>(t.substr(x + 1));
        if (w && h) v.push_back({*w, *h});
    }
    return v;
}

std::optional<PaneMark> PaneMark::parse(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto place = parse_int<size_t>(text.substr(0, colon));
    if (!place) return std::nullopt;
    return PaneMark{*place, std::string(text.substr(colon + 1))};
}

std::optional<ReapCandidate> parse_reap_line(std::string_view line) {
    // The window name comes last and may hold "|".
    auto f = split(line, '|', 3);
    if (f.size() < 3) return std::nullopt;
    std::string_view name = f[2];
    if (name.empty() || name == idle_window) return std::nullopt;
    return ReapCandidate{std::string(name), f[0] == "1", truthy(f[1])};
}

std::vector<ReapCandidate> reap_candidates() {
    if (!meta_exists()) return {};
    auto r = raw({"list-windows", "-t", main_target, "-F",
                  std::string("#{window_active}|#{") + opt::no_reap + "}|#{window_name}"});
    if (!r) return {};
    std::vector<ReapCandidate> v;
    for (const auto& l : split_lines(lossy_utf8(r->out)))
        if (auto c = parse_reap_line(l)) v.push_back(std::move(*c));
    return v;
}

// SipHash with c compression and d finalisation rounds. Neither libsodium nor
// the standard library offers the 1-3 variant the content hash is defined with.
std::optional<uint64_t> window_content_hash(std::string_view name) {
    auto r = raw({"list-panes", "-t", window_target(name), "-F", "#{pane_id}"});
    if (!r || !r->ok()) return std::nullopt;
    auto panes = nonblank_lines(r->out);
    if (panes.empty()) return std::nullopt;
    std::string fed;
    bool any = false;
    for (const auto& id : panes) {
        auto c = raw({"capture-pane", "-p", "-t", id});
        if (!c || !c->ok()) continue;
        any = true;
        fed += id;
        fed += '\xff';
        uint64_t len = c->out.size();
        for (int k = 0; k < 8; ++k) fed += static_cast<char>((len >> (8 * k)) & 0xff);
        fed += c->out;
    }
    if (!any) return std::nullopt;
    return siphash13(fed);
}

std::optional<std::string> pin_window() {
    // One client: the option, then whether the pin session exists; either
    // failing ends the chain with a failure.
    auto r = proc::run(chain_cmd({{"show-option", "-gqv", opt::pin}, {"has-session", "-t", pin_target}}));
    if (!r || !r->ok()) return std::nullopt;
    // trim() views its argument: the decoded text must outlive the view.
    const std::string text = lossy_utf8(r->out);
    auto pin = trim(text);
    if (pin.empty()) return std::nullopt;
    return std::string(pin);
}

bool in_pinned_window(std::string_view pane) {
    // One client: the pin, the pin session's presence (its absence fails the
    // chain), then the pane's window.
    auto r = proc::run(chain_cmd({{"show-option", "-gqv", opt::pin},
                                  {"has-session", "-t", pin_target},
                                  {"display-message", "-p", "-t", std::string(pane), "#{window_id}"}}));
    if (!r || !r->ok()) return false;
    auto lines = split_lines(lossy_utf8(r->out));
    if (lines.size() != 2) return false;
    auto pin = trim(lines[0]);
    return !pin.empty() && pin == trim(lines[1]);
}

uint64_t window_rss_mb(std::string_view name) {
    // A dead pane keeps reporting its old pid, which may belong to another
    // process by now: such panes print an empty line and are skipped.
    auto r = raw({"list-panes", "-t", window_target(name), "-F", "#{?pane_dead,,#{pane_pid}}"});
    if (!r) return 0;
    std::vector<int32_t> pids;
    for (const auto& l : split_lines(lossy_utf8(r->out)))
        if (auto p = parse_int<int32_t>(trim(l))) pids.push_back(*p);
    for (size_t i = 0; i < pids.size(); ++i) {
        auto c = proc::run(proc::cmd("pgrep", {"-P", std::to_string(pids[i])}));
        if (!c) continue;
        for (const auto& l : split_lines(lossy_utf8(c->out)))
            if (auto p = parse_int<int32_t>(trim(l))) pids.push_back(*p);
    }
    uint64_t kib = 0;
    for (auto pid : pids) {
        auto c = proc::run(proc::cmd("ps", {"-o", "rss=", "-p", std::to_string(pid)}));
        if (!c) continue;
        if (auto v = parse_int<uint64_t>(trim(lossy_utf8(c->out)))) kib += *v;
    }
    return kib >> 10;
}

std::string pane_cmd(std::string_view program, const std::vector<std::string>& args) {
    std::string out = shell_escape(program);
    for (const auto& a : args) {
        out += ' ';
        out += shell_escape(a);
    }
    return out;
}

std::optional<std::string> sanitize_cwd(std::string_view cwd) {
    auto t = trim(cwd);
    if (t.empty()) return std::nullopt;
    // A real folder whose name ends in junk keeps it: the panes must run
    // where the preflight prepared.
    std::string exact = expand_home(t);
    if (!has_nul(exact) && files::is_dir(exact)) return exact;
    auto junk = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
               c == ';';
    };
    while (!t.empty() && junk(t.back())) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    return expand_home(t);
}

bool lazy_panes_enabled() {
    const char* v = std::getenv("QUILTMARK_LAZY_PANES");
    return v && truthy(trim(v));
}

std::string escape_format(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

}  // namespace qm::tmux
