/*
 * Edits the JSON settings files the installer shares with the user. It reads objects and refuses
 * integers that would change on write-back, fills the home folder into hook fragments, drops
 * fragment parts that were not selected, merges our hook groups into a file's hooks and strips
 * them out again, and adds or removes the mcpServers.quiltmark entry. Ownership is decided per
 * hook by hook_marker in its command, and per MCP entry by its args and command. The strip
 * functions take the file as it was before the first install, so a member the user already had
 * survives even when it is left empty.
 */
#include "core/install/edit_json.hpp"

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/json_members.hpp"

namespace qm::install {

std::string pretty(const Json& value) {
    // Indents by two spaces and replaces invalid UTF-8 rather than throwing. The text always ends
    // with a line feed.
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {
// The first integer literal of a valid JSON text that fits neither i64 nor
// u64. The reader turns such a number into a double, and writing the file
// back would silently change it; the lexical form is the only place left
// where the two can be told apart.
std::optional<std::string> oversized_integer(std::string_view t) {
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        // Outside strings, a '-' or a digit can only start a number here. Literals like true and
        // null hold neither.
        if (c != '-' && (c < '0' || c > '9')) continue;
        size_t j = i;
        while (j < t.size() && std::string_view("+-0123456789.eE").find(t[j]) != std::string_view::npos) ++j;
        auto token = t.substr(i, j - i);
        // Only a token without '.', 'e' or 'E' is an integer, so 1e30 passes while
        // 18446744073709551616 (2^64) is reported. A reported token is cut to 40 characters.
        if (token.find_first_of(".eE") == std::string_view::npos && !integer_fits(token))
            return std::string(token.substr(0, 40)) + (token.size() > 40 ? "…" : "");
        // Resumes after the token, since the loop's ++i lands on j.
        i = j - 1;
    }
    return std::nullopt;
}

// Order-blind equality of objects, as users' files may hold our entry's keys in any order.
bool same_value(const Json& a, const Json& b) {
    // Equal sizes plus every key of a finding an equal value in b means the key sets match. Arrays
    // stay order-sensitive.
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    // Mixed kinds, such as an object against an array, fall to plain equality and compare unequal.
    return a == b;
}

const Json* member(const Json& object, std::string_view key) {
    // Gives null both for a value that is not an object and for a missing key.
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

Result<Json> parse_object(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return v.context("not valid JSON (", ")");
    if (!v->is_object()) return fail("not a JSON object");
    // The integer scan runs only after the text has parsed, which is the precondition it relies on
    // to treat digits as numbers.
    if (auto big = oversized_integer(text)) return fail("holds an integer too large to keep exactly (" + *big + ")");
    return std::move(*v);
}

void erase_key(Json& object, std::string_view key) {
    if (!object.is_object()) return;
    auto& items = object.get_ref<Json::object_t&>();
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& kv) { return kv.first == key; });
    // A missing key leaves the object unchanged.
    if (it == items.end()) return;
    size_t at = static_cast<size_t>(it - items.begin());
    size_t last = items.size() - 1;
    if (at == last) {
        items.pop_back();
        return;
    }
    // ordered_map keeps its keys const, so the object is rebuilt in the new order.
    Json out = Json::object();
    for (size_t i = 0; i < last; ++i) {
        // Moves the last entry into the erased slot. With keys a, b, c, d, erasing b gives a, d,
        // c, so the order of the rest changes.
        auto& kv = *(items.begin() + static_cast<ptrdiff_t>(i == at ? last : i));
        out[kv.first] = std::move(kv.second);
    }
    object = std::move(out);
}

bool json_flag_true(std::string_view text, std::string_view key) {
    std::string needle = "\"" + std::string(key) + "\"";
    auto skip_ws = [&](size_t k) {
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
        return k;
    };
    // Searches the raw text without parsing, and the key may sit at any depth. In {"x": "key",
    // "key": true}, the first hit is followed by a comma and is skipped, and the second one
    // matches.
    for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) {
        size_t k = skip_ws(p + needle.size());
        if (k >= text.size() || text[k] != ':') continue;
        k = skip_ws(k + 1);
        if (text.substr(k, 4) == "true") return true;
    }
    return false;
}

Result<std::string> fill_home_json(std::string_view fragment, std::string_view home) {
    // A home folder that fails check_path_text is refused before any substitution takes place.
    if (auto ok = check_path_text(home); !ok)
        return fail("the home folder " + debug_quote(home) +
                    " holds a control character; hook commands cannot name it");
    // The fragments put the home only into hook commands, which a shell runs:
    // a home holding a blank, a quote or `$(` must stay one word of a path.
    std::string escaped = json::dump(Json(shell_escape(home)));
    // The home is shell-escaped, then JSON-encoded with its outer quotes cut off. This lets it sit
    // inside the hook command's existing JSON string.
    escaped = escaped.substr(1, escaped.size() - 2);
    std::string out;
    constexpr std::string_view mark = "__HOME__";
    size_t i = 0;
    // Each __HOME__ is replaced. The search reads the fragment, never the output, so text that was
    // inserted is not scanned again.
    for (size_t p = fragment.find(mark); p != std::string_view::npos; p = fragment.find(mark, i)) {
        out.append(fragment.substr(i, p - i));
        out += escaped;
        i = p + mark.size();
    }
    out.append(fragment.substr(i));
    return out;
}

Json filter_fragment(Json fragment, FragmentFilter selected) {
    if (!fragment.is_object()) return fragment;
    // Without the worktree choice, the WorktreeCreate and WorktreeRemove events go. Without the
    // prompt choice, skip_prompt_key goes too.
    if (!selected.worktree) {
        auto it = fragment.find("hooks");
        if (it != fragment.end() && it->is_object()) {
            erase_key(*it, "WorktreeCreate");
            erase_key(*it, "WorktreeRemove");
        }
    }
    if (!selected.skip_permission_prompt) erase_key(fragment, skip_prompt_key);
    return fragment;
}

namespace {
bool is_our_hook(const Json& hook) {
    const Json* cmd = member(hook, "command");
    // A hook is ours when its command string contains hook_marker. A non-string command never
    // counts.
    return cmd && cmd->is_string() && cmd->get_ref<const std::string&>().find(hook_marker) != std::string::npos;
}

// One of our groups without our hooks: a hook the user added to it is
// theirs and stays, in the group as it is; none when nothing is left.
std::optional<Json> users_part(Json group) {
    // Callers pass only groups for which is_our_group holds, which guarantees that "hooks" is an
    // array for get_ref.
    auto& hooks = group["hooks"].get_ref<Json::array_t&>();
    std::erase_if(hooks, is_our_hook);
    if (hooks.empty()) return std::nullopt;
    return group;
}
}  // namespace

bool is_our_group(const Json& group) {
    const Json* hooks = member(group, "hooks");
    return hooks && hooks->is_array() && std::any_of(hooks->begin(), hooks->end(), is_our_hook);
}

Status merge_hooks(Json& target, const Json& fragment) {
    if (!target.is_object()) return fail("not a JSON object");
    const Json* f = member(fragment, "hooks");
    // A fragment with no hooks object merges no events. Even so, target still gets a "hooks"
    // object, empty if it had none.
    Json fhooks = f && f->is_object() ? *f : Json::object();
    Json h = Json::object();
    if (const Json* th = member(target, "hooks")) {
        if (th->is_object()) h = *th;
        else if (!th->is_null()) return fail("\"hooks\" is not an object");
    }
    std::vector<std::string> events;
    for (auto it = fhooks.begin(); it != fhooks.end(); ++it) events.push_back(it.key());
    // Sorting gives events that are new to the file a fixed order of insertion.
    std::sort(events.begin(), events.end());
    for (const auto& e : events) {
        Json groups = Json::array();
        if (const Json* g = member(h, e)) {
            if (g->is_array()) groups = *g;
            else if (!g->is_null()) return fail("hooks." + e + " is not an array");
        }
        std::optional<size_t> first_ours;
        Json kept = Json::array();
        for (size_t i = 0; i < groups.size(); ++i) {
            if (!is_our_group(groups[i])) {
                kept.push_back(std::move(groups[i]));
                continue;
            }
            // The fragment goes before what is left of the user's in our group.
            if (!first_ours) first_ours = kept.size();
            // Example: with groups [U1, O1, U2] where O1 holds only our hooks, kept is [U1, U2]
            // and first_ours is 1. Fragment group F then lands at [U1, F, U2]. With no group of
            // ours, the fragment is appended.
            if (auto rest = users_part(std::move(groups[i]))) kept.push_back(std::move(*rest));
        }
        const Json& add = fhooks[e];
        if (add.is_array()) {
            auto& arr = kept.get_ref<Json::array_t&>();
            auto at = first_ours ? arr.begin() + static_cast<ptrdiff_t>(*first_ours) : arr.end();
            arr.insert(at, add.begin(), add.end());
        }
        // Events the fragment does not name are left as they were.
        h[e] = std::move(kept);
    }
    target["hooks"] = std::move(h);
    return {};
}

namespace {
// The hooks merge on a file's members: only `hooks` becomes a value.
Status merge_member_hooks(Members& doc, const Json& fragment) {
    // Only the hooks member goes through merge_hooks, so the type checks and rewrites touch
    // nothing else in the file.
    Json target = Json::object();
    if (const Json* h = doc.find("hooks")) target["hooks"] = *h;
    if (auto ok = merge_hooks(target, fragment); !ok) return ok;
    doc.set("hooks", std::move(target["hooks"]));
    return {};
}
}  // namespace

Result<std::string> merge_settings_text(std::string_view text, const Json& fragment) {
    auto doc = Members::read(text, {"hooks"});
    if (!doc) return doc.error();
    if (auto ok = merge_member_hooks(*doc, fragment); !ok) return ok.error();
    if (const Json* skip = member(fragment, skip_prompt_key)) {
        // A true value, or a non-null value that is not a boolean, sets the key. False or null
        // leaves the file's own value alone.
        bool set = skip->is_boolean() ? skip->get<bool>() : !skip->is_null();
        if (set) doc->set(skip_prompt_key, *skip);
    }
    return doc->pretty();
}

Result<std::string> merge_hooks_text(std::string_view text, const Json& fragment) {
    auto doc = Members::read(text, {"hooks"});
    if (!doc) return doc.error();
    if (auto ok = merge_member_hooks(*doc, fragment); !ok) return ok.error();
    return doc->pretty();
}

Result<std::string> strip_hooks_text(std::string_view text, std::optional<std::string_view> earlier,
                                     bool restore_prompt_key) {
    auto obj = Members::read(text, {"hooks"});
    if (!obj) return obj.error();
    // The file before the first install counts only when it reads as an object.
    std::optional<Members> e;
    // An earlier text that does not read is ignored, as if there were none.
    if (earlier)
        if (auto r = Members::read(*earlier, {"hooks", skip_prompt_key})) e = std::move(*r);
    const Json* ehooks = e ? e->find("hooks") : nullptr;
    if (const Json* found = obj->find("hooks"); found && found->is_object()) {
        Json h = *found;
        std::vector<std::string> events;
        for (auto ev = h.begin(); ev != h.end(); ++ev) events.push_back(ev.key());
        for (const auto& ev : events) {
            Json& groups = h[ev];
            if (!groups.is_array()) continue;
            Json kept = Json::array();
            for (auto& g : groups) {
                if (!is_our_group(g)) kept.push_back(std::move(g));
                else if (auto rest = users_part(std::move(g))) kept.push_back(std::move(*rest));
            }
            groups = std::move(kept);
            bool earlier_has = ehooks && ehooks->is_object() && member(*ehooks, ev);
            // An event emptied of groups is removed only when the earlier file lacked it.
            // Otherwise it stays as an empty array.
            if (groups.empty() && !earlier_has) erase_key(h, ev);
        }
        // hooks is dropped only when empty and the earlier file had no hooks member at all,
        // whatever its kind.
        if (h.empty() && !ehooks) obj->erase("hooks");
        else obj->set("hooks", std::move(h));
    }
    if (restore_prompt_key) {
        // The prompt key goes back to its earlier value, or is erased when the earlier file had
        // none.
        const Json* was = e ? e->find(skip_prompt_key) : nullptr;
        if (was) obj->set(skip_prompt_key, *was);
        else obj->erase(skip_prompt_key);
    }
    return obj->pretty();
}

// The entry runs `<qm> mcp` over stdio with an empty env.
Json claude_mcp_entry(std::string_view qm) {
    Json entry = Json::object();
    entry["type"] = "stdio";
    entry["command"] = std::string(qm);
    entry["args"] = Json::array({"mcp"});
    entry["env"] = Json::object();
    return entry;
}

bool is_our_claude_entry(const Json& value) {
    const Json* args = member(value, "args");
    const Json* cmd = member(value, "command");
    // Any command ending in /qm with args exactly ["mcp"] counts as ours. An entry pointing at
    // another qm path is therefore replaced, not refused.
    return args && *args == Json::array({"mcp"}) && cmd && cmd->is_string() &&
           cmd->get_ref<const std::string&>().ends_with("/qm");
}

Result<std::optional<std::string>> claude_json_insert(std::optional<std::string_view> text, std::string_view qm) {
    // A path failing check_path_text gives conflict, an unreadable file gives refused, and nullopt
    // means the entry is already identical and nothing needs writing.
    if (auto ok = check_path_text(qm); !ok) return fail(Errc::conflict, ok.error());
    Members obj;
    // A missing file, or one holding only whitespace, starts from an empty object.
    if (text && !trim(*text).empty()) {
        auto parsed = Members::read(*text, {"mcpServers"});
        if (!parsed) return fail(Errc::refused, parsed.error());
        obj = std::move(*parsed);
    }
    Json servers = Json::object();
    if (const Json* found = obj.find("mcpServers")) {
        if (!found->is_object()) return fail(Errc::conflict, "mcpServers is not an object");
        servers = *found;
    }
    Json entry = claude_mcp_entry(qm);
    if (const Json* ours = member(servers, "quiltmark")) {
        if (same_value(*ours, entry)) return std::nullopt;
        if (!is_our_claude_entry(*ours))
            return fail(Errc::conflict, "already has an mcpServers.quiltmark entry that is not qm's");
    }
    servers["quiltmark"] = std::move(entry);
    obj.set("mcpServers", std::move(servers));
    return std::optional<std::string>(obj.pretty());
}

Result<std::string> claude_json_strip(std::string_view text, std::optional<std::string_view> earlier) {
    auto obj = Members::read(text, {"mcpServers"});
    if (!obj) return obj.error();
    std::optional<Members> e;
    if (earlier)
        if (auto r = Members::read(*earlier, {})) e = std::move(*r);
    if (const Json* found = obj->find("mcpServers"); found && found->is_object()) {
        Json servers = *found;
        // A quiltmark entry that is not ours stays in place.
        if (const Json* ours = member(servers, "quiltmark"); ours && is_our_claude_entry(*ours))
            erase_key(servers, "quiltmark");
        // An emptied mcpServers is kept only when the earlier file had the member.
        if (servers.empty() && !(e && e->contains("mcpServers"))) obj->erase("mcpServers");
        else obj->set("mcpServers", std::move(servers));
    }
    return obj->pretty();
}

}  // namespace qm::install
