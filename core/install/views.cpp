/*
 * Turns an install plan into the preview the settings tab shows, and each preview type into JSON.
 * plan_view passes every change through change_view, which names its action, writes its path
 * home-relative and, for a file the user shares with the installer, adds a line diff against the
 * bytes there before. plan_view then files each view into one list per action and adds the notes,
 * the followups and the plan fingerprint. The to_json overloads write each view type, and an
 * optional that is empty becomes JSON null rather than an empty string.
 */
#include "core/install/views.hpp"

#include <cstdio>

#include "core/base/host.hpp"
#include "core/base/text.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/fingerprint.hpp"

namespace qm::install {

using json::Json;

namespace {

// An absent value and an empty one stay apart in the JSON: null for the first, "" for the second.
Json opt_text(const std::optional<std::string>& v) { return v ? json::text(*v) : Json(nullptr); }

// Each item goes through the to_json overload for its own type, and the array keeps the order of
// the vector.
template <class T>
Json list(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return a;
}

Json texts(const std::vector<std::string>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(json::text(i));
    return a;
}

// True when any change tied to this undo kind writes a file; one of that kind that only links or
// makes a folder does not count.
bool writes_with(const Plan& plan, Undo undo) {
    for (const auto& c : plan.changes)
        if (c.undo == undo && std::holds_alternative<op::Write>(c.op)) return true;
    return false;
}

// What a link replaces, as the preview says it.
std::optional<std::string> was_text(const Entry& before) {
    switch (before.kind) {
        case Entry::Kind::Missing: return std::nullopt;
        case Entry::Kind::Link: return "a link to " + lossy_utf8(before.target);
        case Entry::Kind::File: return "a file (backed up)";
        case Entry::Kind::Dir: return "a directory";
        case Entry::Kind::Other: return "an unreadable or special file";
    }
    // Reached only by a kind value outside the enumerators listed above.
    return std::nullopt;
}

}  // namespace

// The fifth field, is_default, is false for every view built here.
std::vector<ComponentView> component_views(const Components& selection, const Components& installed) {
    std::vector<ComponentView> out;
    for (Component c : all_components) {
        auto w = warning(c);
        out.push_back({std::string(name(c)), std::string(explain(c)), about(c),
                       w ? std::optional<std::string>(std::string(*w)) : std::nullopt, false,
                       selection.contains(c), installed.contains(c)});
    }
    return out;
}

ChangeView change_view(const Change& change, std::string_view home) {
    ChangeView v;
    v.path = tilde(change.path, home);
    v.why = change.why;
    // Every change whose undo is not Owned counts as the user's shared file, and only those get a
    // diff.
    v.yours = change.undo != Undo::Owned;
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Mkdir>) {
                v.action = "mkdir";
            } else if constexpr (std::is_same_v<T, op::Write>) {
                const Entry& b = change.before;
                v.action = b.kind == Entry::Kind::Missing ? "create" : "modify";
                v.mode = octal(o.mode);
                // An installer-owned write shows no diff, so this flag is the only sign that it
                // overwrites a file whose bytes differ; a missing path or identical bytes leave it
                // false.
                v.replaces = !v.yours && b.kind == Entry::Kind::File && b.bytes != o.bytes;
                if (v.yours)
                    v.diff = line_diff_rows(b.kind == Entry::Kind::File ? std::string_view(b.bytes) : "", o.bytes);
            } else if constexpr (std::is_same_v<T, op::Symlink>) {
                v.action = "symlink";
                v.target = tilde(o.target, home);
                v.was = was_text(change.before);
            } else if constexpr (std::is_same_v<T, op::Launchd>) {
                v.action = "launchd";
                v.target = o.label;
            } else {
                v.action = "build";
                v.target = o.helper;
            }
        },
        change.op);
    return v;
}

std::vector<std::string> followups(const Plan& plan, std::string_view home) {
    std::vector<std::string> out;
    if (writes_with(plan, Undo::Ghostty))
        out.emplace_back(std::string(host::words.ghostty_reload) + ", so it loads the new keybinds.");
    for (const auto& c : plan.changes)
        if (c.undo == Undo::LoginRc && std::holds_alternative<op::Write>(c.op)) {
            out.emplace_back(std::string(host::words.path_reload) + ", so ~/.local/bin is on your PATH.");
            // The rc as a shell reads the word back: home-relative when it can be.
            std::string rel = tilde(c.path, home);
            // With home "/Users/a" and path "/Users/a/.zshrc", tilde gives "~/.zshrc" and the word
            // is "~/" followed by the escaped ".zshrc", so the tilde stays outside the escape; an
            // empty home or a path outside home is escaped whole.
            std::string rc = home.empty() || !rel.starts_with("~/") ? shell_escape(c.path)
                                                                  : "~/" + shell_escape(rel.substr(2));
            // Only the first "{}" in the host's text is replaced; text without one is kept as is.
            if (size_t at = out.back().find("{}"); at != std::string::npos) out.back().replace(at, 2, rc);
            break;
        }
    if (writes_with(plan, Undo::CodexHooks))
        out.emplace_back("Codex will ask you once to trust the changed hook, the next time it starts.");
    return out;
}

PlanView plan_view(const Plan& plan, std::string_view home) {
    PlanView v;
    v.components = names(plan.components);
    for (const auto& c : plan.changes) {
        ChangeView cv = change_view(c, home);
        // The buckets follow change_view's action strings, so "build" and any unmatched action
        // land in builds; each bucket keeps the plan's order.
        auto& into = cv.action == "mkdir"     ? v.dirs
                     : cv.action == "create"  ? v.created
                     : cv.action == "modify"  ? v.changed
                     : cv.action == "symlink" ? v.links
                     : cv.action == "launchd" ? v.services
                                              : v.builds;
        into.push_back(std::move(cv));
    }
    v.notes = plan.notes;
    v.followups = followups(plan, home);
    // Empty means no changes at all, even when there are notes.
    v.empty = plan.changes.empty();
    v.fingerprint = plan_fingerprint(plan);
    return v;
}

Json to_json(const SetupNeed& v) {
    Json j = Json::object();
    j["state"] = std::string(name(v.state));
    j["installed"] = opt_text(v.installed);
    j["bundled"] = json::text(v.bundled);
    j["components"] = texts(v.components);
    return j;
}

Json to_json(const Check& v) {
    Json j = Json::object();
    j["what"] = json::text(v.what);
    j["required"] = v.required;
    j["ok"] = v.ok;
    j["fix"] = json::text(v.fix);
    return j;
}

Json to_json(const ComponentView& v) {
    Json j = Json::object();
    j["name"] = v.name;
    j["explain"] = v.explain;
    j["about"] = v.about;
    j["warning"] = opt_text(v.warning);
    // The field is_default is written under the key "default".
    j["default"] = v.is_default;
    j["selected"] = v.selected;
    j["installed"] = v.installed;
    return j;
}

Json to_json(const ChangeView& v) {
    Json j = Json::object();
    j["action"] = v.action;
    j["path"] = json::text(v.path);
    j["why"] = json::text(v.why);
    j["yours"] = v.yours;
    j["mode"] = opt_text(v.mode);
    j["target"] = opt_text(v.target);
    j["was"] = opt_text(v.was);
    j["replaces"] = v.replaces;
    j["diff"] = list(v.diff);
    return j;
}

Json to_json(const PlanView& v) {
    Json j = Json::object();
    j["components"] = texts(v.components);
    j["created"] = list(v.created);
    j["changed"] = list(v.changed);
    j["links"] = list(v.links);
    j["dirs"] = list(v.dirs);
    j["services"] = list(v.services);
    j["builds"] = list(v.builds);
    j["notes"] = texts(v.notes);
    j["followups"] = texts(v.followups);
    j["empty"] = v.empty;
    j["fingerprint"] = v.fingerprint;
    return j;
}

Json to_json(const SetupPreview& v) {
    Json j = Json::object();
    j["need"] = to_json(v.need);
    j["source"] = json::text(v.source);
    j["checks"] = list(v.checks);
    j["blocked"] = v.blocked;
    j["components"] = list(v.components);
    // A preview without a plan writes null here.
    j["plan"] = v.plan ? to_json(*v.plan) : Json(nullptr);
    j["error"] = opt_text(v.error);
    j["launchd_skipped"] = v.launchd_skipped;
    return j;
}

}  // namespace qm::install
