#pragma once
// The installer's context read from the environment, and the small probes of
// the environment and the disk that the installer and the attention door share.
// Everything here is synchronous and keeps no state.
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.hpp"

namespace qm::install::io {

// What is on disk at a path, seen without following a final link.
struct Entry {
    enum class Kind { Missing, File, Link, Dir, Other };
    Kind kind = Kind::Missing;
    std::string bytes;   // File: the content
    uint32_t mode = 0;   // File: permission and set-id bits (low 12 bits of the mode)
    std::string target;  // Link: the target as stored in the link
    int error = 0;       // Other: why a regular file could not be read (an errno), else 0

    static Entry missing() { return {}; }
    static Entry file(std::string bytes, uint32_t mode) { return {Kind::File, std::move(bytes), mode, {}}; }
    static Entry link(std::string target) { return {Kind::Link, {}, 0, std::move(target)}; }
    static Entry dir() { return {Kind::Dir, {}, 0, {}}; }
    static Entry other() { return {Kind::Other, {}, 0, {}}; }
    // A regular file that is there but cannot be read.
    static Entry unreadable(int err) { return {Kind::Other, {}, 0, {}, err}; }
    bool operator==(const Entry&) const = default;
};

// The installer's context.
struct Ctx {
    std::string home;
    std::string shell;
    std::string source;
    std::string apps;
    std::optional<std::string> qm;
    std::string launchctl;  // the agents' controller: launchctl, or systemctl on Linux
    std::string path;

    // Reads the fields in the order above; a home or source error fails the call.
    static Result<Ctx> from_env();
};

inline constexpr const char* bad_home = "HOME is not set to an absolute path";
inline constexpr const char* home_not_text = "HOME is not valid UTF-8";

// HOME, text, absolute and not "/", without trailing slashes.
Result<std::string> home();
// The login user's home folder from the user database.
std::optional<std::string> real_home();
// The first folder of `path` (then /opt/homebrew/bin) holding an executable `name`.
std::optional<std::string> which(const std::string& name, const std::string& path);
// The qm tool shipped with this program (QM_INSTALL_QM overrides).
std::optional<std::string> qm_binary();
// The folder holding "dotfiles/claude-settings-fragment.json".
Result<std::string> source_root();
Entry read_entry(const std::string& path);

// The running program's canonical path, when the platform can tell.
std::optional<std::string> current_exe();

}  // namespace qm::install::io
