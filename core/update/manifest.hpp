#pragma once
// The update manifest ("/updates/latest.json" on the update host):
//   {"version": "0.2.0",
//    "packages": {"macos-aarch64": {"url": "https://…/quiltmark-0.2.0-macos-aarch64.tar.gz",
//                                   "signature": "<the text of the package's .minisig file>"}}}
// and the version order it is read by.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace qm::update {

// The manifest's key for packages this build can install.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr const char* platform = "macos-aarch64";
#elif defined(__APPLE__)
inline constexpr const char* platform = "macos-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* platform = "linux-aarch64";
#else
inline constexpr const char* platform = "linux-x86_64";
#endif

// A newer version on offer.
struct Update {
    std::string version;
    std::string url;        // the package, a gzip-compressed tar of the bundle
    std::string signature;  // minisign signature file text
    std::string file_name;  // the package's file name, the last segment of its URL path
};

// Dotted whole numbers ("0.1.0"), one to four of them; missing ones count as 0.
Result<std::vector<unsigned long>> parse_version(std::string_view text);
// Negative, zero or positive as a is older, equal or newer than b (both valid).
int compare_versions(std::string_view a, std::string_view b);

// The update the manifest offers for this platform when its version is newer
// than `current`; none when it is not. The package's file name must end in
// "-{platform}.tar.gz".
Result<std::optional<Update>> read_manifest(std::string_view text, std::string_view platform_key,
                                            std::string_view current);

}  // namespace qm::update
