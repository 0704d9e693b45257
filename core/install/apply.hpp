#pragma once
#include <fcntl.h>
// Carrying a plan out on the user's disk. Every change is checked against the
// state the plan was made from, every user file is backed up before its first
// change, and the manifest is saved around every change, so that a run that
// stops part-way is still known to uninstall. The first hard failure undoes,
// newest first, everything the run did.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/install/launchd.hpp"
#include "core/install/model.hpp"

namespace qm::install {

// A line for the user from an install or uninstall. The label is padded to
// one column only where the line is shown.
struct Message {
    enum class Severity : uint8_t { Info, Note, Warning, Skipped };
    Severity severity = Severity::Info;
    std::string text;

    static Message info(std::string t) { return {Severity::Info, std::move(t)}; }
    static Message note(std::string t) { return {Severity::Note, std::move(t)}; }
    static Message warning(std::string t) { return {Severity::Warning, std::move(t)}; }
    static Message skipped(std::string t) { return {Severity::Skipped, std::move(t)}; }

    // "note     …", "warning  …", "skipped  …"; an info line as it is.
    std::string printed() const;
    bool operator==(const Message&) const = default;
};
using Messages = std::vector<Message>;
std::vector<std::string> printed(const Messages& messages);
json::Json to_json(const Messages& messages);

struct ApplyFailure {
    Error error;  // what failed; kind `stale` when the disk moved since the preview
    bool rolled_back = false;  // every rollback step succeeded
    std::vector<std::string> rollback_errors;
    Messages messages;  // notes and warnings before the failure

    std::string describe() const;
    bool operator==(const ApplyFailure&) const = default;
};
json::Json to_json(const ApplyFailure& f);

// What codex says of its edited configuration. Only a codex that ran and said
// no rejects it; one that hangs is stopped and leaves the edit unchecked.
enum class Codex : uint8_t { Accepts, Rejects, Hung };

// Everything applying and uninstalling ask of the world beyond the files they
// write: launch agents, companion-app builds, codex, the test banner. The
// set-up entry points fill it from the real programs; tests fill it with
// recorders.
struct Services {
    bool skip = false;  // agents are left alone, for this reason:
    std::string skip_reason{launchd::other_home_reason};
    launchd::Form form = launchd::host_form;  // how messages name the controller's commands
    std::string domain;                       // "gui/<uid>", for the hint in a bootstrap warning
    // An agent is its label and the file its load names (the plist, or the
    // unit to enable). Unloading fails when the agent is still loaded after.
    std::function<Status(const std::string& label, const std::string& path)> bootout;
    std::function<Status(const std::string& label, const std::string& path)> bootstrap;
    // Builds or copies the helper app into the folder `apps`; the bundle path.
    std::function<Result<std::string>(const std::string& helper, const std::string& source, const std::string& apps)>
        build;
    // Asks codex about its configuration; unset when there is no codex.
    std::function<Codex()> check_codex;
    // Shows one test banner from a freshly built notify app; unset when
    // banners are not wanted (agents skipped, or HOME is not the login home).
    std::function<void(const std::string& app)> banner;
};

using Applied = std::expected<Messages, ApplyFailure>;

// Records the selection and the set-up version, then applies the changes.
// `prior`: a manifest file existed when the plan was prepared.
Applied commit(const std::string& home, Manifest& manifest, bool prior, const Components& selection,
               const Services& services, const std::vector<Change>& changes);

Applied apply(const std::vector<Change>& changes, const std::string& home, Manifest& manifest,
              const Services& services);

// The `before` to record for a path's first change; a file is backed up into
// install-backups as "{n:03}-{home-relative path with / as %}", copied from
// the path, which holds the entry's bytes.
Result<Before> before_record(const std::string& home, size_t n, const std::string& path, const Entry& entry,
                             std::vector<std::string>& backups);

// "{:03}-{}" of n and the path relative to home, every "/" replaced by "%".
std::string backup_name(const std::string& home, size_t n, const std::string& path);

// Makes `path` a link to `target` through a link made beside it and renamed
// over it, so the path is never missing in between and a folder in the way
// is never replaced. `ready` as for install::io::write_atomic. With an open
// folder `at` (the one holding `path`), every call is made relative to it.
Status replace_with_link(const std::string& path, const std::string& target,
                         const std::function<Status()>& ready = {}, int at = AT_FDCWD);

// Syncs a folder, so that a rename or link made in it survives a crash.
Status sync_folder(const std::string& folder);

// Removes what an interrupted run of the installer left of its own: the
// temporary sibling of each of these paths, and any in the application data
// folder and its backup folder. Only regular files and links of exactly
// those names go.
void remove_temporaries(const std::string& home, const std::vector<std::string>& paths);

}  // namespace qm::install
