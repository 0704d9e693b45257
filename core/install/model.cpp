/*
 * Supplies the data and basic steps behind the installer's types: a text table for the components,
 * name tables for the other enums, version comparison, the manifest's record merge and the
 * Planner's steps. Each Planner step probes the disk before adding a Change, so a plan holds only
 * what differs from what is there. write and symlink first call mkdirs for the parent folder,
 * which plans the missing folders from the top down and remembers them in planned_dirs. When root
 * is set, a write or link that would land outside it becomes a note instead of a change.
 */
#include "core/install/model.hpp"

#include <algorithm>
#include <charconv>

#include "core/base/files.hpp"
#include "core/base/host.hpp"

namespace qm::install {

namespace {

// One row of component_texts. texts() indexes the array by the enum's numeric value, so the rows
// must follow the Component enumeration order exactly, and a new component needs its row at the
// matching position.
struct ComponentText {
    std::string_view name;
    std::string_view explain;
    std::string_view about;
    std::string_view warning;  // empty: none
};

// The host's words finish these two.
const std::string snap_explain = std::string("Arranges your windows into desk layouts. ") + host::words.snap_note;
const std::string tick_explain =
    std::string("Keeps reminders coming every minute even with no terminal open. ") + host::words.tick_note;

// Notify's row has an empty about because about() composes that text at run time. An empty warning
// means the component has none.
const ComponentText component_texts[] = {
    {"worktree", "Quiltmark decides where Claude Code creates git worktrees, instead of Claude Code.",
     "Claude Code WorktreeCreate/WorktreeRemove hooks (quiltmark places worktrees, not Claude)", ""},
    {"skip-permission-prompt",
     "Claude Code stops asking for confirmation before a pane starts with every permission check skipped.",
     "skipDangerousModePermissionPrompt: true in ~/.claude/settings.json",
     "This turns off the confirmation Claude Code shows before an agent runs with "
     "--dangerously-skip-permissions. A pane started that way edits files and runs commands without "
     "asking you first. Leave it off unless you already work like that."},
    {"snap", snap_explain, "desk layouts through Rectangle URL actions (qm snap)", ""},
    {"dictate", "Submits the prompt when you finish dictating into a pane. Needs Murmur.",
     "Murmur voice-submit watcher (qm dictate, io.quiltmark.dictate LaunchAgent)", ""},
    {"notify",
     "Quiltmark' own banners and chime, and the pill at the top of the terminal that names the waiting pane.",
     "", ""},
    {"tick", tick_explain,
     "60s com.quiltmark.attention-tick LaunchAgent (nags survive a closed status bar)", ""},
    {"mcp",
     "Claude Code and Codex get Quiltmark as MCP tools (list panes, read and message them, start agents), "
     "besides the skill.",
     "qm mcp registered with Claude Code (~/.claude.json mcpServers) and Codex ([mcp_servers] in "
     "~/.codex/config.toml)",
     ""},
    {"completions", "Tab completes qm's commands and flags in zsh.",
     "zsh completion for qm (~/.local/share/zsh/site-functions/_qm, and that dir on fpath in the login rc)",
     ""},
};

// There is no bounds check: c must be one of the eight enumerators.
const ComponentText& texts(Component c) { return component_texts[static_cast<size_t>(c)]; }

// A version field: its leading decimal digits; none or an overflow count as 0.
uint64_t field_value(std::string_view f) {
    // Only the leading run of digits is parsed. "3rc1" gives 3, and "rc1" gives 0 because n is 0.
    // A run too large for uint64_t makes from_chars report result_out_of_range, which also gives
    // 0.
    size_t n = 0;
    while (n < f.size() && f[n] >= '0' && f[n] <= '9') ++n;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + n, v);
    (void)end;
    return n == 0 || ec != std::errc() ? 0 : v;
}

// Splits on '.', '-' and '+' and keeps the first three fields; missing fields stay 0.
// "1.2.3-beta+7" gives {1,2,3}, "2.0" gives {2,0,0}, and "1.2-rc" gives {1,2,0} because "rc" has
// no leading digits.
std::array<uint64_t, 3> version_triple(std::string_view v) {
    std::array<uint64_t, 3> out{0, 0, 0};
    size_t field = 0, start = 0;
    // i runs one past the end, so the i == v.size() test closes the last field. The loop stops
    // once three fields are filled and ignores the rest.
    for (size_t i = 0; i <= v.size() && field < 3; ++i) {
        if (i == v.size() || v[i] == '.' || v[i] == '-' || v[i] == '+') {
            out[field++] = field_value(v.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

// A linear scan with exact comparison, so "Snap" and "all" both give nullopt.
std::optional<Component> parse_component(std::string_view n) {
    for (Component c : all_components)
        if (texts(c).name == n) return c;
    return std::nullopt;
}

std::string_view name(Component c) { return texts(c).name; }
std::string_view explain(Component c) { return texts(c).explain; }

// Notify's text names companion_compiler, so it is built here rather than stored in the table.
std::string about(Component c) {
    if (c == Component::Notify)
        return "QuiltmarkNotify.app and QuiltmarkPill.app (branded banners, the pinned chime, the pill); built with " +
               std::string(companion_compiler) + " from a checkout, copied prebuilt from a release bundle";
    return std::string(texts(c).about);
}

// An empty table entry becomes nullopt, so callers never see an empty warning.
std::optional<std::string_view> warning(Component c) {
    auto w = texts(c).warning;
    if (w.empty()) return std::nullopt;
    return w;
}

// Iterating a std::set of the enum yields enumerator order, which is the component order the
// header promises.
std::vector<std::string> names(const Components& set) {
    std::vector<std::string> out;
    for (Component c : set) out.emplace_back(name(c));
    return out;
}

// The array follows the Kind enumerators one for one; a new Kind needs its string at the same
// position.
std::string_view name(Kind k) {
    constexpr std::string_view n[] = {"dir", "file", "symlink", "launchd", "bundle"};
    return n[static_cast<size_t>(k)];
}

// Same rule as for Kind: the position of each string must match the Undo enumerator's value.
std::string_view name(Undo u) {
    constexpr std::string_view n[] = {"owned",   "claude-settings", "codex-hooks", "codex-toml",
                                      "ghostty", "login-rc",        "claude-json"};
    return n[static_cast<size_t>(u)];
}

std::string_view name(NeedState s) {
    constexpr std::string_view n[] = {"fresh", "update", "current"};
    return n[static_cast<size_t>(s)];
}

// A record's identity is its path, whether it is a launch agent, and its label, so a launchd
// record and a file record at the same path stay separate. On a match only after_sha256 and edited
// change. For example, a second install over a file first found missing still keeps
// Before::missing().
void Manifest::record(Record r) {
    bool launchd = r.kind == Kind::Launchd;
    for (auto& old : records) {
        if (old.path == r.path && (old.kind == Kind::Launchd) == launchd && old.label == r.label) {
            old.after_sha256 = std::move(r.after_sha256);
            // Once true, edited is never set back to false by a later install.
            old.edited = old.edited || r.edited;
            return;
        }
    }
    records.push_back(std::move(r));
}

// std::array compares field by field, so "0.9.9" < "0.10.0" because 9 < 10 in the second field,
// where a plain string comparison would order them the other way.
bool version_lt(std::string_view installed, std::string_view bundled) {
    return version_triple(installed) < version_triple(bundled);
}

// With no manifest, state stays Fresh and installed stays empty. A manifest without qm_version
// counts as Update, as does an older version. An equal or newer installed version counts as
// Current.
SetupNeed setup_need(const std::optional<Manifest>& manifest, std::string_view bundled) {
    SetupNeed need;
    need.bundled = std::string(bundled);
    if (!manifest) return need;
    need.installed = manifest->qm_version;
    need.state = !manifest->qm_version || version_lt(*manifest->qm_version, bundled) ? NeedState::Update
                                                                                     : NeedState::Current;
    need.components = manifest->components;
    return need;
}

// The selection is stored in the plan, so the planning steps read plan.components to see which
// components are on.
Planner::Planner(Probe p, Components selection) : probe(std::move(p)) { plan.components = std::move(selection); }

// Probes the path itself, then hands over to the overload that takes the entry.
void Planner::write(const std::string& path, std::string bytes, std::optional<uint32_t> mode, Undo undo,
                    std::string why) {
    write(path, std::move(bytes), mode, undo, std::move(why), probe(path));
}

void Planner::write(const std::string& path, std::string bytes, std::optional<uint32_t> mode, Undo undo,
                    std::string why, Entry found) {
    bool is_file = found.kind == Entry::Kind::File;
    // An explicit mode wins. Otherwise an existing file keeps its mode and anything else gets
    // 0644, so a 0600 file written with nullopt stays 0600.
    uint32_t m = mode ? *mode : (is_file ? found.mode : 0644);
    // Set-id bits of an existing file do not count, or a plan kept without a
    // mode would rewrite such a file on every run.
    if (is_file && found.bytes == bytes && (found.mode & 0777) == (m & 0777)) {
        // Nothing is planned. The bytes are kept in unchanged so that a later search of this file
        // reads them from memory.
        unchanged.insert_or_assign(path, std::move(found.bytes));
        return;
    }
    // A link may lead a write out of the home, where uninstall leaves
    // everything as it is: what the install wrote there could never be undone.
    if (!root.empty() && !files::within(root, path)) {
        // The note also says whether the parent folder is missing, as the probe reports it.
        auto parent = files::parent_or_none(path);
        if (parent && probe(*parent).kind == Entry::Kind::Missing)
            note(path + ": its folder does not exist and is outside the home folder; left alone");
        else
            note(path + " is outside the home folder; left alone");
        return;
    }
    // The lexical check has passed; leaves_root then catches a link among the folders on the way
    // to the path.
    if (leaves_root(path)) return;
    // The parent folders are planned before the write, so applying changes in order creates the
    // folders first.
    if (auto parent = files::parent_or_none(path)) mkdirs(*parent);
    plan.changes.push_back(Change{path, op::Write{std::move(bytes), m}, std::move(found), std::move(why), undo});
}

bool Planner::leaves_root(const std::string& path, bool is_folder) {
    // A folder on the way may be a link out of the home: uninstall reaches
    // nothing through it, so the install writes nothing through it either.
    // A folder is walked whole, as the one holding a name (any) inside it.
    files::Fd held;
    // Only EXDEV counts as leaving root; any other result, failures included, lets planning go on.
    // Appending "/_" makes the folder itself one of the parents that gets walked.
    if (root.empty() || files::open_parent_beneath(root, is_folder ? path + "/_" : path, held) != EXDEV)
        return false;
    note(path + " is outside the home folder; left alone");
    return true;
}

void Planner::mkdirs(const std::string& folder) {
    if (leaves_root(folder, true)) return;
    // Walks upward until it meets a folder that is already planned or already on disk. With ~/a
    // present and ~/a/b/c asked for, missing becomes [~/a/b/c, ~/a/b], and the plan gets ~/a/b
    // first.
    std::vector<std::string> missing;
    std::optional<std::string> cur = folder;
    while (cur) {
        if (planned_dirs.contains(*cur)) break;
        if (probe(*cur).kind != Entry::Kind::Missing) break;
        missing.push_back(*cur);
        cur = files::parent_or_none(*cur);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        planned_dirs.insert(*it);
        // Each planned folder records a missing before and is Owned, so uninstall treats the
        // folder as wholly the installer's.
        plan.changes.push_back(Change{*it, op::Mkdir{}, Entry::missing(), "directory", Undo::Owned});
    }
}

void Planner::symlink(const std::string& path, const std::string& target, std::string why) {
    Entry found = probe(path);
    // A link that already leads to the same place plans nothing. Any other entry, including a
    // file, is planned to be replaced, and its probed entry is kept as before.
    if (found.kind == Entry::Kind::Link && files::same_path(found.target, target)) return;
    if (leaves_root(path)) return;
    if (auto parent = files::parent_or_none(path)) mkdirs(*parent);
    plan.changes.push_back(Change{path, op::Symlink{target}, std::move(found), std::move(why), Undo::Owned});
}

void Planner::note(std::string text) { plan.notes.push_back(std::move(text)); }

}  // namespace qm::install
