#pragma once
// What the settings tab shows before anything is installed: the components,
// every planned change with a line diff for the files the user shares with
// the installer, the notes, what to do afterwards, and the plan fingerprint.
// Every view is rebuilt from the plan on each preview.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/install/diff.hpp"
#include "core/install/model.hpp"

namespace qm::install {

// One prerequisite row.
struct Check {
    std::string what;
    bool required = false;
    bool ok = false;
    std::string fix;
    bool operator==(const Check&) const = default;
};

struct ComponentView {
    std::string name;
    std::string explain;
    std::string about;
    std::optional<std::string> warning;
    bool is_default = false;  // written as "default"
    bool selected = false;
    bool installed = false;
    bool operator==(const ComponentView&) const = default;
};

struct ChangeView {
    std::string action;  // "mkdir", "create", "modify", "symlink", "launchd", "build"
    std::string path;    // home-relative
    std::string why;
    bool yours = false;  // a file the user shares with the installer
    std::optional<std::string> mode;
    std::optional<std::string> target;
    std::optional<std::string> was;
    bool replaces = false;
    std::vector<DiffRow> diff;
    bool operator==(const ChangeView&) const = default;
};

struct PlanView {
    std::vector<std::string> components;
    std::vector<ChangeView> created, changed, links, dirs, services, builds;
    std::vector<std::string> notes;
    std::vector<std::string> followups;
    bool empty = true;
    std::string fingerprint;
    bool operator==(const PlanView&) const = default;
};

struct SetupPreview {
    SetupNeed need;
    std::string source;
    std::vector<Check> checks;
    bool blocked = false;
    std::vector<ComponentView> components;
    std::optional<PlanView> plan;
    std::optional<std::string> error;
    bool launchd_skipped = false;
};

// All eight components in component order.
std::vector<ComponentView> component_views(const Components& selection, const Components& installed);
ChangeView change_view(const Change& change, std::string_view home);
PlanView plan_view(const Plan& plan, std::string_view home);
// What the user should do once the plan is applied, each at most once.
// The login rc is named home-relative when `home` is given.
std::vector<std::string> followups(const Plan& plan, std::string_view home = {});

json::Json to_json(const SetupNeed& v);
json::Json to_json(const Check& v);
json::Json to_json(const ComponentView& v);
json::Json to_json(const ChangeView& v);
json::Json to_json(const PlanView& v);
json::Json to_json(const SetupPreview& v);

}  // namespace qm::install
