#pragma once
// The update service: ask the update host for a newer version, download its
// package, check the package's signature, put it in place of the bundle.
// Each step is one call, so the app's task decides what happens between them.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/files.hpp"
#include "core/base/result.hpp"
#include "core/update/bundle.hpp"
#include "core/update/fetch.hpp"
#include "core/update/manifest.hpp"
#include "core/update/minisign.hpp"

namespace qm::update {

inline constexpr const char* manifest_path = "/updates/latest.json";

struct Config {
    std::string host;                 // "updates.example.com", or with ":port"
    std::string public_key;           // the base64 form of the minisign public-key file
    std::string current_version;      // the running version
    std::string bundle;               // the running application bundle
    std::string platform_key = platform;
    std::string ca_file;              // trusted roots instead of the system's (tests only)
    Limits manifest_limits{30, 60, 120, 1u << 20};
    Limits package_limits{};
    UnpackLimits unpack_limits{};
};

struct Updater {
    Config config;
    PublicKey key;
    std::string manifest_url;
};

// Checks the configuration: a host, a readable key, a valid running version.
Result<Updater> make_updater(Config config);

// The newer version the manifest offers; none when there is none (the
// manifest's version is not newer, or the host answers 204 No Content).
Result<std::optional<Update>> check(const Updater& u);

// The whole package, streamed into a file beside the bundle that has no
// name (nothing is left behind, whatever happens), so memory stays bounded
// and the disk the bundle lives on is the one that must hold it. A status
// other than 200 fails with "Download request failed with status: {}".
Result<files::Fd> download(const Updater& u, const Update& update);

// The package must verify against the key, and the signature's trusted
// comment must name the package file and the announced version
// ("file:{name}" and "version:{version}", blank-separated), so a validly
// signed older package, or one for another platform, cannot be passed off
// as this one.
Status verify(const Updater& u, const Update& update, int package);

// Replaces the bundle with the package's; only a version newer than the
// running one is ever installed.
Status install(const Updater& u, const Update& update, int package);

}  // namespace qm::update
