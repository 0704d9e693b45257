#pragma once
// The installer's front door: prepare a plan from the disk as it is now,
// and the operations the set-up commands call. Preview and install are tied
// only by the plan fingerprint: an install prepares afresh and answers
// "stale" when the plan differs from the one the user was shown.
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/install/apply.hpp"
#include "core/install/launchd.hpp"
#include "core/install/model.hpp"
#include "core/install/setup_ctx.hpp"
#include "core/install/uninstall.hpp"
#include "core/install/views.hpp"

namespace qm::install::io {

using install::ApplyFailure;
using install::Check;
using install::Components;
using install::Manifest;
using install::Plan;
using install::SetupNeed;
using install::SetupPreview;
using install::UninstallOutcome;
using install::UninstallPreview;

struct Prepared {
    Manifest manifest;
    Components installed;
    Components selection;
    std::vector<Check> checks;
    bool blocked = false;  // some required check failed (shown beside the checks)
    install::launchd::Launchctl launchctl;
    // Or the refusal: kind `blocked` for missing prerequisites, `refused` for
    // a planner refusal that is a whole text of its own.
    Result<Plan> plan;
    bool prior = false;  // the manifest file existed when preparing began
};

struct InstallOutcome {
    enum class Variant { Installed, Refused, Stale, Failed } result = Variant::Installed;
    install::Messages messages;          // installed
    std::vector<std::string> followups;  // installed
    bool nothing_to_do = false;          // installed
    std::string error;                   // refused
    std::optional<SetupPreview> preview; // stale
    std::optional<ApplyFailure> failure; // failed
};
json::Json to_json(const InstallOutcome& o);

// Names split at commas and trimmed; "all" is every component.
qm::Result<Components> parse_components(const std::vector<std::string>& names);

qm::Result<Prepared> prepare(const Ctx& ctx, const Components& requested);
SetupNeed setup_status(const std::string& home);
SetupPreview setup_preview(const Ctx& ctx, const Components& requested);
InstallOutcome setup_install(const Ctx& ctx, const Components& requested, const std::string& fingerprint);

// What applying and uninstalling use of the world: the launch agents, the
// helper builds, codex on PATH, and the test banner when HOME is the login
// user's home.
install::Services services(const install::launchd::Launchctl& launchctl, const std::string& home);

// The command entries. All but the status hold the installer lock while they
// run: one installer job at a time in this process and across processes.
SetupNeed screen_status();
qm::Result<SetupPreview> screen_preview(const std::vector<std::string>& names);
qm::Result<InstallOutcome> screen_install(const std::vector<std::string>& names, const std::string& fingerprint);
qm::Result<UninstallPreview> screen_uninstall_preview();
qm::Result<UninstallOutcome> screen_uninstall();

}  // namespace qm::install::io
