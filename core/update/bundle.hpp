#pragma once
// The application bundle on disk: where the running one is, which version it
// holds, and putting a new one in its place. A package is a gzip-compressed
// tar holding one folder, "quiltmark.app"; it is unpacked into a fresh folder
// beside the bundle and swapped in with one rename, so the bundle is always
// either the old one whole or the new one whole. A file system that cannot
// swap two folders takes two renames; the old bundle is then never deleted
// while the bundle's place is empty.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::update {

inline constexpr const char* bundle_name = "quiltmark.app";
inline constexpr const char* bundle_program = "Contents/MacOS/quiltmark";
inline constexpr const char* bundle_info = "Contents/Info.plist";
// An Info.plist is a few KiB; a package's is read no further than this.
inline constexpr size_t max_info_bytes = 64 * 1024;

struct UnpackLimits {
    size_t max_bytes = size_t{2} << 30;  // file contents, all entries together
    size_t max_entries = 100000;
};

// The bundle that holds this program (".../X.app/Contents/MacOS/program").
Result<std::string> bundle_of(const std::string& program);

// The version an Info.plist names (CFBundleShortVersionString); a bundle's
// Info.plist is read no further than max_info_bytes, and a larger one refused.
Result<std::string> plist_version(std::string_view plist);
Result<std::string> bundle_version(const std::string& bundle);

// Unpacks the package (a descriptor of the whole file, read from its start)
// into `dest` (an existing, empty folder with no link in its path). Refuses
// absolute paths, "..", entries outside "quiltmark.app", links that lead out
// of it (through other links of the package too), hard links and anything
// but files, folders and links. On failure `dest` may hold part of the
// package; the caller removes it.
Status unpack(int package, const std::string& dest, const UnpackLimits& limits = {});

// Whether a program (an open file) starts on this machine, checked as the
// system and its loader check it before running it: an executable (not a
// library) for this system and processor whose loader is here and is a
// loader for this machine, or a script whose interpreter, named exactly as
// the system reads it, is here (and for env, the program it names is on
// PATH), on a first line that does not end in a carriage return.
bool runs_here(int program);

// Unpacks the package beside `bundle`, checks that it holds `version` and a
// program that runs here, and swaps it in. Any failure leaves the bundle
// untouched and nothing of the package behind, except when the old bundle
// could not be put back after a failed swap: then the error says where it
// was kept, and restore_bundle() puts it back.
Status replace_bundle(int package, const std::string& bundle, std::string_view version,
                      const UnpackLimits& limits = {});

// The pattern (mkdtemp's "XXXXXX" at its end) of what an install makes
// beside the bundle; what an interrupted one left is cleared by the next.
std::string beside_template(const std::string& bundle);

// An install interrupted between moving the bundle aside and moving the new
// one in leaves no bundle, and the old one in a folder beside it. Puts that
// one back; answers what it did, or none when the bundle is in its place.
Result<std::optional<std::string>> restore_bundle(const std::string& bundle);

}  // namespace qm::update
