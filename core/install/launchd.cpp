/*
 * Drives per-user launch agents through launchctl or, on Linux, systemctl, and builds the property
 * lists those agents load. The free functions over Ctl do the launchctl work: loaded asks with
 * print, while bootout and bootstrap poll and retry with an injectable Sleep so tests need not
 * wait. Launchctl, the installer's handle, settles skip once when it is made, then sends each call
 * to these launchctl functions or to the systemd ones by its form, building a fresh Process per
 * call. plan_load reads the changes planned so far and a loaded probe to decide on a load step,
 * and the text builders name commands and warnings and write the plist contents.
 */
#include "core/install/launchd.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/install/systemd.hpp"

namespace qm::install::launchd {

namespace {

// A poll waits at most 49 pauses of 100 ms, about 4.9 seconds, past its first check.
constexpr auto poll_pause = std::chrono::milliseconds(100);
constexpr int poll_tries = 49;
// The extra pause before the second bootstrap, taken even when the poll loop already found the job
// gone.
constexpr auto retry_pause = std::chrono::milliseconds(500);

}  // namespace

// A program that cannot start gives no code and a text naming the program, which describe turns
// into "no exit code (...)"; otherwise the exit code and the trimmed, lossily decoded standard
// error are all a caller sees.
Ran Process::run(const std::vector<std::string>& args) {
    proc::Cmd cmd = proc::cmd(program_, args);
    auto out = proc::run(cmd);
    if (!out) return {std::nullopt, program_ + ": " + out.error()};
    return {out->code, std::string(trim(lossy_utf8(out->err)))};
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// getuid is the real user id, so uid 501 gives the domain "gui/501".
std::string domain() { return "gui/" + std::to_string(::getuid()); }

// Only exit 0 of `launchctl print` counts as loaded; no code at all, or any other exit, reads as
// not loaded.
bool loaded(Ctl& ctl, const std::string& domain, const std::string& label) {
    return ctl.run({"print", domain + "/" + label}).code == 0;
}

// The bootout's own result is ignored: only whether the job is still listed afterwards decides, so
// booting out a job that is already gone succeeds. One check runs right away, then up to 49 more,
// each after a pause.
bool bootout(Ctl& ctl, const std::string& domain, const std::string& label, const Sleep& sleep) {
    ctl.run({"bootout", domain + "/" + label});
    if (!loaded(ctl, domain, label)) return true;
    for (int i = 0; i < poll_tries; ++i) {
        sleep(poll_pause);
        if (!loaded(ctl, domain, label)) return true;
    }
    return false;
}

Status bootstrap(Ctl& ctl, const std::string& domain, const std::string& label, const std::string& plist,
                 const Sleep& sleep) {
    Ran first = ctl.run({"bootstrap", domain, plist});
    if (first.code == 0) return {};
    // Any exit other than 5, including no exit code at all, fails at once with the first run's
    // code and text.
    if (first.code != 5) return fail(describe(first.code, first.text));
    // 5: launchd still holds the previous instance; wait for it to go, then once more.
    for (int i = 0; i < poll_tries && loaded(ctl, domain, label); ++i) sleep(poll_pause);
    sleep(retry_pause);
    Ran second = ctl.run({"bootstrap", domain, plist});
    if (second.code == 0) return {};
    // The second run's code is reported, with the first run's text when the second wrote nothing
    // to standard error.
    return fail(describe(second.code, second.text.empty() ? first.text : second.text));
}

// For example, code 5 with text "x" gives "exit 5 (x)", and no code with empty text gives "no exit
// code".
std::string describe(std::optional<int> code, const std::string& text) {
    std::string base = code ? "exit " + std::to_string(*code) : "no exit code";
    return text.empty() ? base : base + " (" + text + ")";
}

Launchctl Launchctl::make(Form form, std::string program, const std::optional<std::string>& login_home,
                          const std::string& home) {
    // A path that cannot be resolved compares as given.
    auto real = [](const std::string& p) { return files::real_path(p).value_or(p); };
    // Skip when there is no login home, or when HOME resolves to a different directory than it,
    // such as a temporary HOME.
    bool skip = !login_home || real(*login_home) != real(home);
    // A substitute controller is never skipped: it is how a temp home is tested.
    if (files::base_name(program) != (form == Form::Launchd ? "launchctl" : "systemctl")) skip = false;
    return {std::move(program), skip, form};
}

Launchctl Launchctl::from_ctx(const install::io::Ctx& ctx) {
    // make runs first, so that ask_manager sees its skip and runs no systemctl for a HOME that is
    // already skipped.
    Launchctl l = make(host_form, ctx.launchctl, install::io::real_home(), ctx.home);
    l.ask_manager();
    return l;
}

void Launchctl::ask_manager() {
    if (form != Form::Systemd || skip) return;
    // A systemctl that cannot start answers no more than a missing manager.
    Process p(program);
    // Setting both flags makes skip_reason name the missing manager instead of the home.
    if (!systemd::answers(p)) skip = no_manager = true;
}

// Each call builds its own Process from program, so the handle keeps no process state between
// calls.
Status Launchctl::bootout(const std::string& label, const std::string& path) const {
    Process p(program);
    if (form == Form::Launchd) {
        if (launchd::bootout(p, domain(), label)) return {};
        return fail("still loaded after launchctl bootout");
    }
    // A path that names no unit (a property list an earlier form of the
    // install recorded here) loaded nothing that systemd knows of.
    auto unit = systemd::unit_of(path);
    if (!unit) return {};
    if (systemd::unload(p, *unit)) return {};
    return fail("still enabled or active after systemctl --user disable --now");
}

Status Launchctl::bootstrap(const std::string& label, const std::string& path) const {
    Process p(program);
    if (form == Form::Launchd) return launchd::bootstrap(p, domain(), label, path);
    auto unit = systemd::unit_of(path);
    // Unlike bootout, a path that names no unit is a failure here, carrying unit_of's error.
    if (!unit) return unit.error();
    return systemd::load(p, *unit);
}

bool Launchctl::loaded(const std::string& label, const std::string& path) const {
    // plan_load then treats a skipped agent as loaded, so unchanged files of that agent plan no
    // load.
    if (skip) return true;
    Process p(program);
    if (form == Form::Launchd) return launchd::loaded(p, domain(), label);
    auto unit = systemd::unit_of(path);
    // A path that names no unit reads as not loaded.
    return unit && systemd::loaded(p, *unit);
}

void plan_load(Planner& planner, const LoadedProbe& is_loaded, const std::vector<std::string>& agent_paths,
               const std::string& path, const std::string& label) {
    // The agent's own writes are the last changes planned, each file once.
    bool just_written = false;
    const auto& changes = planner.plan.changes;
    // Walks back from the newest change while each is a write. For example, changes [write plist]
    // with agent_paths {plist} set just_written, while [write plist, mkdir X] stops at the mkdir
    // and leaves it false.
    for (auto it = changes.rbegin(); it != changes.rend() && std::holds_alternative<op::Write>(it->op); ++it) {
        auto mine = [&](const std::string& f) { return files::same_path(it->path, f); };
        // The first trailing write that belongs to none of the agent's files ends the scan, so
        // only an unbroken run of agent writes at the very end counts.
        if (std::none_of(agent_paths.begin(), agent_paths.end(), mine)) break;
        just_written = true;
    }
    // The probe is asked only when nothing was just written; a just-written agent always gets a
    // load change, even when it is loaded already.
    if (!just_written && is_loaded(label, path)) return;
    // The load change records the file as missing before it, with Owned undo.
    planner.plan.changes.push_back(Change{path, op::Launchd{label}, Entry::missing(), "load " + label, Undo::Owned});
}

bool agent_file(const std::string& file, const std::string& path, const std::string& label) {
    if (file == path) return true;
    // For example, with path dir/qm.tick.service and label qm.tick, dir/qm.tick.timer matches by
    // the "qm.tick." prefix in the same directory, but other/qm.tick.timer does not.
    return files::parent(file) == files::parent(path) && files::base_name(file).starts_with(label + ".");
}

namespace {
std::string unit_name(const std::string& path) { return std::string(files::base_name(path)); }
}  // namespace

std::string load_command(Form form, const std::string& label, const std::string& path) {
    if (form == Form::Launchd) return "launchctl bootstrap " + label;
    return "systemctl --user enable --now " + unit_name(path);
}

std::string unload_command(Form form, const std::string& label, const std::string& path) {
    if (form == Form::Launchd) return "launchctl bootout " + label;
    return "systemctl --user disable --now " + unit_name(path);
}

std::string load_warning(Form form, const std::string& label, const std::string& path, const std::string& error,
                         const std::string& domain) {
    // Only the warning gives launchctl's full arguments, the domain and the plist path, so that
    // the printed command can be run as it stands.
    if (form == Form::Launchd)
        return "could not bootstrap " + label + " (" + error + "); run: launchctl bootstrap " + domain + " " + path;
    std::string unit = unit_name(path);
    return "could not enable " + unit + " (" + error + "); run: systemctl --user enable --now " + unit;
}

std::string plist_path(std::string_view home, std::string_view label) {
    return files::join(home, "Library/LaunchAgents/" + std::string(label) + ".plist");
}

// For example, "a<b&c" becomes "a&lt;b&amp;c"; every other character, quotes included, passes
// through unchanged.
std::string xml_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// A launch agent that runs qm with `args`: `label` and `rest` are the keys
// before and after its arguments, as lines.
std::string qm_agent_plist(std::initializer_list<std::string> label, std::string_view home,
                           std::initializer_list<std::string_view> args, std::initializer_list<std::string> rest) {
    std::string out = text_of_lines({R"(<?xml version="1.0" encoding="UTF-8"?>)", std::string(plist_doctype),
                                     R"(<plist version="1.0">)", "<dict>"});
    out += text_of_lines(label);
    // The agent runs qm through /usr/bin/env from home/.local/bin. home is escaped, but args are
    // written as given, so they must hold no &, < or >.
    out += text_of_lines({"  <key>ProgramArguments</key>", "  <array>", "    <string>/usr/bin/env</string>",
                          "    <string>" + xml_text(home) + "/.local/bin/qm</string>"});
    for (auto a : args) out += "    <string>" + std::string(a) + "</string>\n";
    out += text_of_lines({"  </array>"});
    out += text_of_lines(rest);
    out += text_of_lines({"</dict>", "</plist>"});
    return out;
}

}  // namespace

// Runs qm attention door status every 60 seconds and once at load, sending its output and errors
// to /dev/null.
std::string tick_plist(std::string_view label, std::string_view home) {
    return qm_agent_plist({"  <key>Label</key>", "  <string>" + xml_text(label) + "</string>"}, home,
                          {"attention", "door", "status"},
                          {
                              "  <key>StartInterval</key>",
                              "  <integer>60</integer>",
                              "  <key>RunAtLoad</key>",
                              "  <true/>",
                              "  <key>StandardOutPath</key>",
                              "  <string>/dev/null</string>",
                              "  <key>StandardErrorPath</key>",
                              "  <string>/dev/null</string>",
                          });
}

// Runs qm dictate watch at load and keeps it alive as an interactive process, with standard error
// kept under home/.claude/qm-dictate/stderr; each key and its value share one line, unlike in
// tick_plist.
std::string dictate_plist(std::string_view label, std::string_view home) {
    return qm_agent_plist({"  <key>Label</key><string>" + xml_text(label) + "</string>"}, home, {"dictate", "watch"},
                          {
                              "  <key>RunAtLoad</key><true/>",
                              "  <key>KeepAlive</key><true/>",
                              "  <key>ProcessType</key><string>Interactive</string>",
                              "  <key>StandardErrorPath</key><string>" + xml_text(home) +
                                  "/.claude/qm-dictate/stderr</string>",
                          });
}

}  // namespace qm::install::launchd
