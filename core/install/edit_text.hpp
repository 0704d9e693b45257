#pragma once
// Plain-text editors of the user's files (the Ghostty managed block, the login
// rc lines) and the small text helpers the planner shares. Pure functions of
// texts: none touches the disk.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/install/setup_ctx.hpp"

namespace qm::install {

inline constexpr std::string_view ghostty_begin =
    "# --- quiltmark-managed (do not edit between markers; setup.sh re-applies on re-run) ---";
inline constexpr std::string_view ghostty_end = "# --- end quiltmark-managed ---";
inline constexpr std::string_view rc_path_comment = "# quiltmark: agent panes need ~/.local/bin (qm symlink)";
inline constexpr std::string_view rc_path_line = R"(export PATH="$HOME/.local/bin:$PATH")";
inline constexpr std::string_view rc_fpath_comment = "# quiltmark: zsh completion for qm";
inline constexpr std::string_view rc_fpath_line = R"(fpath=("$HOME/.local/share/zsh/site-functions" $fpath))";

// One line of a text split at "\n": its text without the terminator, and
// whether it ended in "\r\n", so that a CRLF file keeps its line ends.
struct Line {
    std::string text;
    bool crlf = false;
    bool operator==(const Line&) const = default;
};
// Split at "\n"; a text ending in a newline has no empty last line.
std::vector<Line> split_text_lines(std::string_view text);
// Every line followed by its own terminator, so the result ends with a newline.
std::string join_text_lines(const std::vector<Line>& lines);
// The line end new lines get: the file's first line's.
bool uses_crlf(const std::vector<Line>& lines);

// "~/rest" when `path` lies under `home` (compared part by part), else `path`.
std::string tilde(std::string_view path, std::string_view home);
// A comment line: "#" or "//" after leading whitespace. A text from a line's
// start on is enough; only its beginning is looked at.
bool is_comment_line(std::string_view line);
// The text without comment lines.
std::string uncommented(std::string_view text);
// The bytes of folder/name when it is a regular file, else "source file missing: {}".
Result<std::string> source_file(std::string_view folder,
                                const std::function<install::io::Entry(const std::string&)>& read,
                                std::string_view name);
// The "description:" of a skill file's front matter.
std::optional<std::string> skill_description(std::string_view bytes);

// A path that goes into a configuration file must not hold control
// characters: no format keeps them safely everywhere (plist XML cannot).
Status check_path_text(std::string_view path);

// The Ghostty block put in place of an earlier one, or appended.
Result<std::string> ghostty_apply(std::optional<std::string_view> text, std::string_view block);
std::string ghostty_strip(std::string_view text);

// The login rc's PATH block appended; none when a PATH export naming
// .local/bin is already there.
std::optional<std::string> login_rc_apply(std::optional<std::string_view> text);
std::optional<std::string> login_rc_fpath_apply(std::string_view text);
std::string login_rc_strip(std::string_view text);

}  // namespace qm::install
