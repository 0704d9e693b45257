#pragma once
// Editors of codex's TOML configuration: the notify line and the MCP server
// table. They work on lines, so the user's layout and comments stay as they
// are, and every text they give is read back with a TOML parser: an edit whose
// result does not parse, or does not hold what was put in, is refused and the
// file left alone.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::install {

inline constexpr std::string_view notify_comment = "# quiltmark: the codex half of the attention queue";
inline constexpr std::string_view mcp_comment = "# quiltmark: qm's MCP server (qm install --with mcp)";
inline constexpr std::string_view mcp_header = "[mcp_servers.quiltmark]";

// `["{qm}", "attention", "hook", "codex-notify"]`, the path as a TOML string.
std::string codex_notify_value(std::string_view qm);

struct NotifyEdit {
    enum class Kind { Inserted, Present, UserSetsNotify };
    Kind kind = Kind::Present;
    std::string text;  // Inserted: the new text
};
// Refusals: a qm path holding a control character, a file that is not TOML,
// a result that would not parse or not hold the notify line.
Result<NotifyEdit> codex_toml_insert(std::string_view text, std::string_view qm);
// The new text, or none when the table is already as it should be.
Result<std::optional<std::string>> codex_mcp_insert(std::string_view text, std::string_view qm);
// Both of the installer's parts out; a file without them comes back unchanged.
Result<std::string> codex_toml_strip(std::string_view text);
Result<std::string> codex_mcp_strip(std::string_view text);

}  // namespace qm::install
