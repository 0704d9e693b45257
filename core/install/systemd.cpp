#include "core/install/systemd.hpp"

#include <cstdio>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::install::systemd {

using launchd::Ran;

namespace {

// A path after "append:": the rest of the line, read with specifiers.
std::string path_value(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The same command the launch agent's property list runs.
std::string qm_command(std::string_view home, std::string_view args) {
    return "/usr/bin/env " + exec_word(std::string(home) + "/.local/bin/qm") + " " + std::string(args);
}

}  // namespace

std::string unit_path(std::string_view home, std::string_view name) {
    return files::join(home, ".config/systemd/user/" + std::string(name));
}

Result<std::string> unit_of(const std::string& path) {
    std::string name(files::base_name(path));
    auto named = [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); };
    if ((named(".service") || named(".timer")) && name[0] != '-') return name;
    return fail(path + ": not a systemd unit file");
}

std::string exec_word(std::string_view word) {
    std::string out = "\"";
    for (unsigned char c : word) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            // Specifiers and variables are expanded even inside quotes.
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[5];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string tick_service(std::string_view home) {
    return text_of_lines({
        "[Unit]",
        "Description=Quiltmark attention tick",
        "",
        "[Service]",
        "Type=oneshot",
        "ExecStart=" + qm_command(home, "attention door status"),
        "StandardOutput=null",
        "StandardError=null",
    });
}

std::string tick_timer() {
    // The default accuracy of a minute would let the 60 s drift to two.
    return text_of_lines({
        "[Unit]",
        "Description=Quiltmark attention tick, every 60 s",
        "",
        "[Timer]",
        "OnActiveSec=0",
        "OnUnitActiveSec=60",
        "AccuracySec=1s",
        "",
        "[Install]",
        "WantedBy=timers.target",
    });
}

std::string dictate_service(std::string_view home) {
    // Restarted like a kept-alive launch agent, at launchd's own pace, so
    // that a watcher failing at start is not given up after five tries.
    return text_of_lines({
        "[Unit]",
        "Description=Quiltmark voice-submit watcher",
        "",
        "[Service]",
        "ExecStart=" + qm_command(home, "dictate watch"),
        "Restart=always",
        "RestartSec=10",
        "StandardOutput=null",
        "StandardError=append:" + path_value(std::string(home) + "/.claude/qm-dictate/stderr"),
        "",
        "[Install]",
        "WantedBy=default.target",
    });
}

bool answers(Ctl& ctl) { return ctl.run({"--user", "show-environment"}).code == 0; }

namespace {
bool active(Ctl& ctl, const std::string& unit) { return ctl.run({"--user", "is-active", "--quiet", unit}).code == 0; }
bool enabled(Ctl& ctl, const std::string& unit) {
    return ctl.run({"--user", "is-enabled", "--quiet", unit}).code == 0;
}
}  // namespace

bool loaded(Ctl& ctl, const std::string& unit) { return active(ctl, unit) && enabled(ctl, unit); }

bool unload(Ctl& ctl, const std::string& unit) {
    // systemctl waits for the stop job; what is left afterwards is the answer.
    ctl.run({"--user", "disable", "--now", unit});
    return !active(ctl, unit) && !enabled(ctl, unit);
}

Status load(Ctl& ctl, const std::string& unit) {
    Ran reload = ctl.run({"--user", "daemon-reload"});
    if (reload.code != 0) return fail(launchd::describe(reload.code, reload.text));
    Ran on = ctl.run({"--user", "enable", "--now", unit});
    if (on.code != 0) return fail(launchd::describe(on.code, on.text));
    return {};
}

}  // namespace qm::install::systemd
