#pragma once
// The installer's vocabulary: the optional components, one planned change and
// the planner that collects them, the record of everything an install did
// (the manifest), one uninstall step, and the set-up state shown before
// anything is planned.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/install/setup_ctx.hpp"

namespace qm::install {

using install::io::Entry;

// The version of the set-up this build installs.
inline constexpr std::string_view bundled_version = "0.1.0";

// The program that compiles the companion apps (C++ sources) from a checkout:
// the system's C++ compiler, found on PATH.
inline constexpr std::string_view companion_compiler = "c++";

// The eight optional components. The enumeration order is the component order:
// the settings tab's order, the fingerprint's order and the order of a set.
enum class Component : uint8_t { Worktree, SkipPermissionPrompt, Snap, Dictate, Notify, Tick, Mcp, Completions };
inline constexpr std::array<Component, 8> all_components = {
    Component::Worktree, Component::SkipPermissionPrompt, Component::Snap, Component::Dictate,
    Component::Notify,   Component::Tick,                 Component::Mcp,  Component::Completions};
using Components = std::set<Component>;

// Exact, case-sensitive; "all" is not a component.
std::optional<Component> parse_component(std::string_view name);
std::string_view name(Component c);
std::string_view explain(Component c);
std::string about(Component c);
std::optional<std::string_view> warning(Component c);
// The names of a set, in component order.
std::vector<std::string> names(const Components& set);

// The kind of a manifest record.
enum class Kind : uint8_t { Dir, File, Symlink, Launchd, Bundle };
std::string_view name(Kind k);

// How uninstall reverses a written file: whole (owned) or by the editor that
// strips only the installer's part of a shared file.
enum class Undo : uint8_t { Owned, ClaudeSettings, CodexHooks, CodexToml, Ghostty, LoginRc, ClaudeJson };
std::string_view name(Undo u);

// What was at a path before the first install touched it.
struct Before {
    enum class Tag : uint8_t { Missing, File, Link, Dir };
    Tag tag = Tag::Missing;
    std::string backup;  // File: the backup file's name in install-backups
    uint32_t mode = 0;   // File: permission and set-id bits
    std::string target;  // Link

    static Before missing() { return {}; }
    static Before file(std::string backup, uint32_t mode) { return {Tag::File, std::move(backup), mode, {}}; }
    static Before link(std::string target) { return {Tag::Link, {}, 0, std::move(target)}; }
    static Before dir() { return {Tag::Dir, {}, 0, {}}; }
    bool operator==(const Before&) const = default;
};

// One manifest entry.
struct Record {
    std::string path;
    Kind kind = Kind::File;
    Undo undo = Undo::Owned;
    Before before;
    std::optional<std::string> after_sha256;
    std::optional<std::string> label;  // launchd records
    // A shared file the user changed between two installs: the saved bytes
    // are no longer all that is theirs, so uninstall only strips our part.
    bool edited = false;
    bool operator==(const Record&) const = default;
};

// The record of everything installs did.
struct Manifest {
    uint32_t version = 1;
    std::vector<std::string> components;
    std::vector<Record> records;
    std::optional<std::string> qm_version;

    // Adds a record; a record for the same path (and the same launch agent, if
    // any) only takes the new after_sha256 (and an edit once seen stays seen),
    // so `before` keeps describing the state before the very first install.
    void record(Record r);
    bool operator==(const Manifest&) const = default;
};

// The operation of one planned change.
namespace op {
struct Mkdir {
    bool operator==(const Mkdir&) const = default;
};
struct Write {
    std::string bytes;
    uint32_t mode = 0644;
    bool operator==(const Write&) const = default;
};
struct Symlink {
    std::string target;
    bool operator==(const Symlink&) const = default;
};
struct Launchd {
    std::string label;
    bool operator==(const Launchd&) const = default;
};
struct Build {
    std::string helper;  // "QuiltmarkNotify" or "QuiltmarkPill"
    std::string source;  // the installer source folder
    bool operator==(const Build&) const = default;
};
}  // namespace op
using Op = std::variant<op::Mkdir, op::Write, op::Symlink, op::Launchd, op::Build>;

// One planned change; `before` is what the probe found when it was planned.
struct Change {
    std::string path;
    Op op;
    Entry before;
    std::string why;
    Undo undo = Undo::Owned;
    bool operator==(const Change&) const = default;
};

struct Plan {
    std::vector<Change> changes;  // planning order = applying order
    std::vector<std::string> notes;
    Components components;
    bool operator==(const Plan&) const = default;
};

// What is on disk at an absolute path; `read_entry` in production.
using Probe = std::function<Entry(const std::string&)>;

// Collects a plan; plans only what differs from what the probe finds.
struct Planner {
    Plan plan;
    Probe probe;
    std::set<std::string> planned_dirs;
    // When set (the home folder), files and folders are planned only inside
    // it: a write that a link leads elsewhere is left out with a note.
    std::string root;
    // The bytes of each file a write found already holding them: a later
    // step that searches the file's text (the shim search) takes them from
    // here, so a large file that needs no change is not read twice.
    std::map<std::string, std::string> unchanged;

    explicit Planner(Probe p, Components selection = {});

    // Without a mode the existing file's mode is kept (0644 for a new file).
    void write(const std::string& path, std::string bytes, std::optional<uint32_t> mode, Undo undo,
               std::string why);
    // The same with what the probe just found at the path, so a large file
    // the caller has read already is not read again.
    void write(const std::string& path, std::string bytes, std::optional<uint32_t> mode, Undo undo,
               std::string why, Entry found);
    // Plans the missing folders from the topmost down; never one twice.
    void mkdirs(const std::string& folder);
    void symlink(const std::string& path, const std::string& target, std::string why);
    void note(std::string text);
    // Whether a folder on the way to `path` (or, for a folder, the folder
    // itself) leads out of `root`; notes it when so.
    bool leaves_root(const std::string& path, bool is_folder = false);
};

// One uninstall step.
namespace undo_op {
struct Bootout {
    std::string label;  // empty when the record had none
    std::string path;   // the plist
    bool operator==(const Bootout&) const = default;
};
struct Remove {
    std::string path;
    bool operator==(const Remove&) const = default;
};
struct RemoveDir {
    std::string path;
    bool operator==(const RemoveDir&) const = default;
};
struct Restore {
    std::string path;
    std::string bytes;
    uint32_t mode = 0;
    std::string why;
    bool operator==(const Restore&) const = default;
};
struct Relink {
    std::string path;
    std::string target;
    bool operator==(const Relink&) const = default;
};
struct Rmdir {
    std::string path;
    bool operator==(const Rmdir&) const = default;
};
struct Note {
    std::string text;
    // A path left with the install's part in it, or owed its saved bytes:
    // the uninstall is not complete while one is there.
    bool pending = false;
    bool operator==(const Note&) const = default;
};
}  // namespace undo_op
using UndoOp = std::variant<undo_op::Bootout, undo_op::Remove, undo_op::RemoveDir, undo_op::Restore,
                            undo_op::Relink, undo_op::Rmdir, undo_op::Note>;

enum class NeedState : uint8_t { Fresh, Update, Current };
std::string_view name(NeedState s);

struct SetupNeed {
    NeedState state = NeedState::Fresh;
    std::optional<std::string> installed;
    std::string bundled;
    std::vector<std::string> components;
    bool operator==(const SetupNeed&) const = default;
};

// True when `installed` is an older version than `bundled` (first three
// numeric fields; missing or unreadable fields count as 0).
bool version_lt(std::string_view installed, std::string_view bundled);
SetupNeed setup_need(const std::optional<Manifest>& manifest, std::string_view bundled);

}  // namespace qm::install
