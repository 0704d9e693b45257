#pragma once
// Editors of the user's JSON files: the agents' hook settings and the Claude
// Code user file's MCP entry, plus the installer's pretty JSON text form.
// Pure functions of texts and values: none touches the disk.
//
// Objects keep their keys in the order read or inserted; setting a key keeps
// its place, a new key goes to the end, and a removed key's place is taken by
// the object's last key (erase_key).
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::install {

using json::Json;

// Marks a hook command as the installer's.
inline constexpr std::string_view hook_marker = "# quiltmark-hook";
inline constexpr std::string_view skip_prompt_key = "skipDangerousModePermissionPrompt";

// Two-space indentation, one member or element a line, escapes only where JSON
// requires them, then "\n". Every JSON file the installer writes has this form.
std::string pretty(const Json& value);

// One JSON object. "not valid JSON ({})" or "not a JSON object"; a file whose
// integers do not fit 64 bits is refused too, since rewriting it would change them.
Result<Json> parse_object(std::string_view text);

// Removes `key` from an object, moving its last key into the freed place.
void erase_key(Json& object, std::string_view key);

// A quoted key set to true, found by a text search (no parsing).
bool json_flag_true(std::string_view text, std::string_view key);

// A fragment's text with every "__HOME__" replaced by `home` quoted for the
// shell (as it is when plain) and escaped for a JSON string; a home holding a
// control character is refused.
Result<std::string> fill_home_json(std::string_view fragment, std::string_view home);

// The optional parts of the hook fragments (the worktree and
// skip-permission-prompt components).
struct FragmentFilter {
    bool worktree = false;
    bool skip_permission_prompt = false;
};
Json filter_fragment(Json fragment, FragmentFilter selected);

// A hook group carrying a command with the hook marker.
bool is_our_group(const Json& group);

// The fragment's hook groups in place of ours, the user's groups kept around
// them. Only our hooks leave a group of ours: one the user added stays there.
Status merge_hooks(Json& target, const Json& fragment);
Result<std::string> merge_settings_text(std::string_view text, const Json& fragment);
Result<std::string> merge_hooks_text(std::string_view text, const Json& fragment);
// Our hooks out again, and each group of ours that holds nothing else;
// `earlier` is the file before the first install.
Result<std::string> strip_hooks_text(std::string_view text, std::optional<std::string_view> earlier,
                                     bool restore_prompt_key);

// The Claude Code user file's MCP entry for the qm tool at `qm`.
Json claude_mcp_entry(std::string_view qm);
bool is_our_claude_entry(const Json& value);

// The new text, or none when the entry is already there. Refusals: a text
// that is not a JSON object (kind `refused`), or an entry that cannot be
// placed without replacing someone else's (kind `conflict`); the error is the reason.
Result<std::optional<std::string>> claude_json_insert(std::optional<std::string_view> text, std::string_view qm);
Result<std::string> claude_json_strip(std::string_view text, std::optional<std::string_view> earlier);

}  // namespace qm::install
