#pragma once
// Carrying a plan out on the user's disk. Every change is checked against the
// state the plan was made from, every user file is backed up before its first
// change, and the manifest is saved around every change, so that a run that
// stops part-way is still known to uninstall. The first hard failure undoes,
// newest first, everything the run did.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/install/model.hpp"

namespace qm::install {

struct ApplyFailure {
    std::string error;
    bool rolled_back = false;  // every rollback step succeeded
    std::vector<std::string> rollback_errors;
    std::vector<std::string> messages;  // notes and warnings before the failure

    std::string describe() const;
    bool operator==(const ApplyFailure&) const = default;
};
json::Json to_json(const ApplyFailure& f);

// What applying needs from the launch agents and the companion-app builder.
// The set-up entry points fill it from the launchctl driver and the helper
// builds; tests fill it with recorders.
struct Services {
    bool skip = false;  // HOME is not the login home: agents are left alone
    std::function<void(const std::string& label)> bootout;
    std::function<Status(const std::string& label, const std::string& plist)> bootstrap;
    // Builds or copies the helper app into the folder `apps`; the bundle path.
    std::function<Result<std::string>(const std::string& helper, const std::string& source, const std::string& apps)>
        build;
    std::string domain;  // "gui/<uid>", for the hint in a bootstrap warning
};

using Applied = std::expected<std::vector<std::string>, ApplyFailure>;

// Records the selection and the set-up version, then applies the changes.
// `prior`: a manifest file existed when the plan was prepared.
Applied commit(const std::string& home, Manifest& manifest, bool prior, const Components& selection,
               const Services& services, const std::vector<Change>& changes);

Applied apply(const std::vector<Change>& changes, const std::string& home, Manifest& manifest,
              const Services& services);

// The `before` to record for a path's first change; a file is backed up into
// install-backups as "{n:03}-{home-relative path with / as %}".
Result<Before> before_record(const std::string& home, size_t n, const std::string& path, const Entry& entry,
                             std::vector<std::string>& backups);

// "{:03}-{}" of n and the path relative to home, every "/" replaced by "%".
std::string backup_name(const std::string& home, size_t n, const std::string& path);

}  // namespace qm::install
