#pragma once
// Undoing what the install manifest records: the steps, their preview, and
// running them. An uninstall never rolls back: it carries on past a failed
// step and keeps the manifest and the backups whenever anything failed, so
// it can be run again.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/install/apply.hpp"
#include "core/install/model.hpp"

namespace qm::install {

struct UndoView {
    std::string action;  // "bootout", "remove", "restore", "relink", "rmdir", "note"
    std::string path;    // home-relative; folders end with "/"; empty for a note
    std::string detail;
    bool operator==(const UndoView&) const = default;
};

struct UninstallPreview {
    bool installed = false;
    std::vector<UndoView> steps;
    std::optional<std::string> error;
};

struct UninstallOutcome {
    bool ok = false;
    Messages messages;
    std::vector<std::string> errors;
};

json::Json to_json(const UndoView& v);
json::Json to_json(const UninstallPreview& v);
json::Json to_json(const UninstallOutcome& v);

// What planning found at a path, kept small (a file by its bytes' hash), so
// that a step can tell whether the path moved since.
struct Seen {
    Entry::Kind kind = Entry::Kind::Missing;
    uint32_t mode = 0;
    std::string digest;  // a file's keyed short hash and size, a link's target
    bool operator==(const Seen&) const = default;
};

struct Uninstall {
    Manifest manifest;
    std::vector<UndoOp> steps;
    // Files and backups that are there but could not be read: the steps
    // cannot be trusted for them, so nothing is taken as done.
    std::vector<std::string> unreadable;
    // What the steps were planned from, by path.
    std::map<std::string, Seen> seen;
};
// None when there is no manifest; its reading error otherwise.
Result<std::optional<Uninstall>> uninstall_ops(const std::string& home);

UndoView undo_view(const UndoOp& op, const std::string& home);
UninstallPreview uninstall_preview(const std::string& home);
// Only `skip` and `bootout` of the services are used.
UninstallOutcome uninstall_apply(const std::string& home, const Services& services);

}  // namespace qm::install
