#pragma once
// The set-up plan: every link, folder, file, launch agent and companion-app
// build a set-up would make, decided before anything is touched. Planning
// reads the disk only through the probe and the facts it is given; it never
// writes. Also here: the prerequisite rows, the forwarding shims that keep
// retired script paths working, the agent-skill step and link resolution.
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/install/launchd.hpp"
#include "core/install/model.hpp"
#include "core/install/views.hpp"

namespace qm::install {

// What to do about ~/.local/bin/qm.
struct QmLink {
    enum class Kind : uint8_t { Keep, Link, Refuse };
    Kind kind = Kind::Keep;
    std::string path;  // Link: the target; Refuse: the program in the way

    static QmLink keep() { return {}; }
    static QmLink link(std::string target) { return {Kind::Link, std::move(target)}; }
    static QmLink refuse(std::string path) { return {Kind::Refuse, std::move(path)}; }
    bool operator==(const QmLink&) const = default;
};

// Whether a launch agent is loaded now.
using LoadedProbe = launchd::LoadedProbe;

// The planner's input, gathered by prepare.
struct Env {
    QmLink qm_link;
    std::string home;
    std::string shell;        // the login shell's path; may be empty
    std::string source;       // holds dotfiles/ and notify/
    std::string tmux_target;  // where ~/.local/bin/tmux points
    std::string skills;       // the agent-skills source folder
    std::vector<std::string> shim_callers;
    std::optional<std::string> completion;  // the zsh completion script, when usable
    LoadedProbe loaded;
    launchd::Form agents = launchd::host_form;  // property lists, or systemd user units
    bool murmur = false;
    bool notify_stale = false;
};

// The facts prerequisite rows are made of.
struct PrereqFacts {
    std::string os;    // "macos" expected; "linux" asks for the terminal the app opens instead
    std::string arch;  // "aarch64" expected on macOS
    std::function<bool(std::string_view tool)> has_tool;
    bool ghostty = false;
    bool murmur = false;
    bool prebuilt_apps = false;
};

inline constexpr std::string_view tick_label = "com.quiltmark.attention-tick";
inline constexpr std::string_view dictate_label = "io.quiltmark.dictate";
inline constexpr std::string_view tick_script = "qm-attention-tick.sh";

// One retired script name and what its forwarding shim runs.
struct Shim {
    std::string_view name;
    std::string_view program;  // a shell expression, used inside double quotes
    std::string_view args;
};
extern const std::array<Shim, 19> SHIMS;

std::vector<Check> prereq_checks(const PrereqFacts& facts, const Components& selection);

// The body of a forwarding shim; none for a name that is not in SHIMS.
std::optional<std::string> shim_body(std::string_view name);
// The SHIMS names some caller text still names (sorted by name).
std::set<std::string> shims_needed(const std::vector<std::string_view>& caller_texts);

// The first path of the chain of links from `path` that is not a link
// (after 16 links, the path reached).
std::string resolve(const std::string& path, const Probe& probe);
// The same with the entry found there, so it is read once.
struct Resolved {
    std::string path;
    Entry entry;
};
Resolved resolve_entry(const std::string& path, const Probe& probe);

// The agent skill: D/SKILL.md from skills/quiltmark/SKILL.md, unless the
// user's own skill is there.
void plan_skill(Planner& planner, const std::string& skills, const Probe& probe, const std::string& dest,
                std::string_view agent);

// The plan, or the text of the first hard problem (nothing is written either way).
Result<Plan> plan_install(const Env& env, const Components& selection, const Probe& probe);

}  // namespace qm::install

namespace qm::install::io {
// The files that may still name retired script paths, in the order searched.
std::vector<std::string> shim_callers(const std::string& home);
}  // namespace qm::install::io
