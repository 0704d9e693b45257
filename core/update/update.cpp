/*
 * Builds an Updater from a Config and runs the update steps on it, each as a separate call. check
 * fetches the manifest, download streams the package into an unnamed file, verify checks its
 * signature and trusted comment, and install swaps the bundle. The Updater is read-only state
 * shared by all four; the descriptor from download is what verify and install read.
 */
#include "core/update/update.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/text.hpp"

namespace qm::update {

Result<Updater> make_updater(Config config) {
    if (config.host.empty()) return fail("updater: no update host configured");
    if (config.bundle.empty()) return fail("updater: no application bundle to update");
    // None of these characters may appear, so the host can only be a name with an optional port
    // and cannot add a path, query, fragment or user part to the manifest URL.
    if (config.host.find_first_of("/?#@ ") != std::string::npos) return fail("updater: invalid update host " + config.host);
    auto key = public_key_from_setting(config.public_key);
    if (!key) return key.context("updater: ");
    if (auto v = parse_version(config.current_version); !v) return v.context("updater: running version ");
    std::string url = "https://" + config.host + manifest_path;
    return Updater{std::move(config), *key, std::move(url)};
}

Result<std::optional<Update>> check(const Updater& u) {
    auto r = get(u.manifest_url, u.config.manifest_limits, u.config.ca_file);
    if (!r) return r.error();
    // 204 is the host's answer for nothing newer, kept apart from the other non-200 statuses,
    // which fail.
    if (r->status == 204) return std::nullopt;
    if (r->status != 200) return fail("update check failed with status: " + std::to_string(r->status));
    return read_manifest(r->body, u.config.platform_key, u.config.current_version);
}

Result<files::Fd> download(const Updater& u, const Update& update) {
    const auto& bundle = u.config.bundle;
    std::string tmpl = beside_template(bundle);  // cleared by the next install, for the instant it has a name
    files::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return fail("could not download beside " + bundle + ": " + os_error(errno));
    ::unlink(tmpl.c_str());
    auto status = get_to(update.url, fd.fd, u.config.package_limits, u.config.ca_file);
    if (!status) return status.error();
    if (*status != 200) return fail("Download request failed with status: " + std::to_string(*status));
    return fd;
}

Status verify(const Updater& u, const Update& update, int package) {
    auto trusted = verify_file_signature(package, update.signature, u.key);
    if (!trusted) return trusted.error();
    bool file = false, version = false;
    for (auto f : words(*trusted)) {
        // Each blank-separated word must equal a whole tag, so "version:0.2.0" does not match a
        // word "version:0.2.0-beta".
        file = file || f == "file:" + update.file_name;
        version = version || f == "version:" + update.version;
    }
    if (!file || !version)
        return fail("signature: the trusted comment \"" + *trusted + "\" does not name file:" + update.file_name +
                    " and version:" + update.version);
    return {};
}

Status install(const Updater& u, const Update& update, int package) {
    // Repeats the newer-than check that read_manifest made, so an Update built anywhere else still
    // cannot install an older or equal version.
    if (!parse_version(update.version) || compare_versions(update.version, u.config.current_version) <= 0)
        return fail("version " + update.version + " is not newer than " + u.config.current_version);
    return replace_bundle(package, u.config.bundle, update.version, u.config.unpack_limits);
}

}  // namespace qm::update
