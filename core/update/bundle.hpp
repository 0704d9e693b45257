#pragma once
// The application bundle on disk: where the running one is, which version it
// holds, and putting a new one in its place. A package is a gzip-compressed
// tar holding one folder, "quiltmark.app"; it is unpacked into a fresh folder
// beside the bundle and swapped in with one rename, so the bundle is always
// either the old one whole or the new one whole.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::update {

inline constexpr const char* bundle_name = "quiltmark.app";
inline constexpr const char* bundle_program = "Contents/MacOS/quiltmark";
inline constexpr const char* bundle_info = "Contents/Info.plist";

struct UnpackLimits {
    size_t max_bytes = size_t{2} << 30;  // file contents, all entries together
    size_t max_entries = 100000;
};

// The bundle that holds this program (".../X.app/Contents/MacOS/program").
Result<std::string> bundle_of(const std::string& program);

// The version an Info.plist names (CFBundleShortVersionString).
Result<std::string> plist_version(std::string_view plist);
Result<std::string> bundle_version(const std::string& bundle);

// Unpacks the package into `dest` (an existing, empty folder with no link in
// its path). Refuses absolute paths, "..", entries outside "quiltmark.app",
// links that lead out of it, hard links and anything but files, folders and
// links. On failure `dest` may hold part of the package; the caller removes it.
Status unpack(std::string_view package, const std::string& dest, const UnpackLimits& limits = {});

// Unpacks the package beside `bundle`, checks that it holds `version` and a
// program, and swaps it in. Any failure leaves the bundle untouched and
// nothing of the package behind.
Status replace_bundle(std::string_view package, const std::string& bundle, std::string_view version,
                      const UnpackLimits& limits = {});

}  // namespace qm::update
