#include "core/install/launchd.hpp"

#include <climits>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qm::install::launchd {

namespace {

constexpr auto poll_pause = std::chrono::milliseconds(100);
constexpr int poll_tries = 49;
constexpr auto retry_pause = std::chrono::milliseconds(500);

}  // namespace

Ran Process::run(const std::vector<std::string>& args) {
    proc::Cmd cmd = proc::cmd(program_, args);
    auto out = proc::run(cmd);
    if (!out) return {std::nullopt, program_ + ": " + out.error()};
    return {out->code, std::string(trim(lossy_utf8(out->err)))};
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::string domain() { return "gui/" + std::to_string(::getuid()); }

bool loaded(Ctl& ctl, const std::string& domain, const std::string& label) {
    return ctl.run({"print", domain + "/" + label}).code == 0;
}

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
    if (first.code != 5) return fail(describe(first.code, first.text));
    // 5: launchd still holds the previous instance; wait for it to go, then once more.
    for (int i = 0; i < poll_tries && loaded(ctl, domain, label); ++i) sleep(poll_pause);
    sleep(retry_pause);
    Ran second = ctl.run({"bootstrap", domain, plist});
    if (second.code == 0) return {};
    return fail(describe(second.code, second.text.empty() ? first.text : second.text));
}

std::string describe(std::optional<int> code, const std::string& text) {
    std::string base = code ? "exit " + std::to_string(*code) : "no exit code";
    return text.empty() ? base : base + " (" + text + ")";
}

Launchctl Launchctl::make(std::string program, const std::optional<std::string>& login_home,
                          const std::string& home) {
    auto real = [](const std::string& p) { return files::real_path(p).value_or(p); };
    bool skip = !login_home || real(*login_home) != real(home);
    // A substitute launchctl is never skipped: it is how a temp home is tested.
    if (files::base_name(program) != "launchctl") skip = false;
    return {std::move(program), skip};
}

Launchctl Launchctl::from_ctx(const install::io::Ctx& ctx) {
    return make(ctx.launchctl, install::io::real_home(), ctx.home);
}

bool Launchctl::bootout(const std::string& label) const {
    Process p(program);
    return launchd::bootout(p, domain(), label);
}

Status Launchctl::bootstrap(const std::string& label, const std::string& plist) const {
    Process p(program);
    return launchd::bootstrap(p, domain(), label, plist);
}

bool Launchctl::loaded(const std::string& label) const {
    if (skip) return true;
    Process p(program);
    return launchd::loaded(p, domain(), label);
}

void plan_load(Planner& planner, const std::function<bool(const std::string&)>& is_loaded, const std::string& plist,
               const std::string& label) {
    const auto& changes = planner.plan.changes;
    bool just_written = !changes.empty() && std::holds_alternative<op::Write>(changes.back().op) &&
                        files::same_path(changes.back().path, plist);
    if (!just_written && is_loaded(label)) return;
    planner.plan.changes.push_back(
        Change{plist, op::Launchd{label}, Entry::missing(), "load " + label, Undo::Owned});
}

std::string plist_path(std::string_view home, std::string_view label) {
    return files::join(home, "Library/LaunchAgents/" + std::string(label) + ".plist");
}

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
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) {
        out += l;
        out += '\n';
    }
    return out;
}
}  // namespace

std::string tick_plist(std::string_view label, std::string_view home) {
    std::string l = xml_text(label), h = xml_text(home);
    return lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        std::string(plist_doctype),
        R"(<plist version="1.0">)",
        "<dict>",
        "  <key>Label</key>",
        "  <string>" + l + "</string>",
        "  <key>ProgramArguments</key>",
        "  <array>",
        "    <string>/usr/bin/env</string>",
        "    <string>" + h + "/.local/bin/qm</string>",
        "    <string>attention</string>",
        "    <string>door</string>",
        "    <string>status</string>",
        "  </array>",
        "  <key>StartInterval</key>",
        "  <integer>60</integer>",
        "  <key>RunAtLoad</key>",
        "  <true/>",
        "  <key>StandardOutPath</key>",
        "  <string>/dev/null</string>",
        "  <key>StandardErrorPath</key>",
        "  <string>/dev/null</string>",
        "</dict>",
        "</plist>",
    });
}

std::string dictate_plist(std::string_view label, std::string_view home) {
    std::string l = xml_text(label), h = xml_text(home);
    return lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        std::string(plist_doctype),
        R"(<plist version="1.0">)",
        "<dict>",
        "  <key>Label</key><string>" + l + "</string>",
        "  <key>ProgramArguments</key>",
        "  <array>",
        "    <string>/usr/bin/env</string>",
        "    <string>" + h + "/.local/bin/qm</string>",
        "    <string>dictate</string>",
        "    <string>watch</string>",
        "  </array>",
        "  <key>RunAtLoad</key><true/>",
        "  <key>KeepAlive</key><true/>",
        "  <key>ProcessType</key><string>Interactive</string>",
        "  <key>StandardErrorPath</key><string>" + h + "/.claude/qm-dictate/stderr</string>",
        "</dict>",
        "</plist>",
    });
}

}  // namespace qm::install::launchd
