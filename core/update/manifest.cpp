/*
 * Reads the update manifest's JSON and the dotted version numbers it is ordered by. read_manifest
 * parses the document and validates the top-level version with parse_version. It answers none
 * unless compare_versions finds that version newer than the running one. Only then does it look up
 * this platform's package entry and check it: the URL must be https, and its last path segment
 * must end in the platform's package suffix.
 */
#include "core/update/manifest.hpp"

#include <algorithm>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace qm::update {

Result<std::vector<unsigned long>> parse_version(std::string_view text) {
    std::vector<unsigned long> parts;
    std::string_view rest = text;
    for (;;) {
        auto dot = rest.find('.');
        auto part = rest.substr(0, dot);
        // Digits only: no sign, no blanks, no pre-release suffix.
        bool digits = !part.empty() && part.size() <= 9 &&
                      std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Each part is capped at nine digits so it fits an unsigned long, and there are at most
        // four: a fifth part fails here because four are already stored. "1.2.3.4.5" and "1..2"
        // both fail.
        if (!digits || parts.size() == 4) return fail("\"" + std::string(text) + "\" is not a version");
        parts.push_back(*parse_int<unsigned long>(part));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

int compare_versions(std::string_view a, std::string_view b) {
    // An invalid version compares as all zeros, so callers validate first. Missing parts count as
    // 0, so "1.2" equals "1.2.0". Parts compare as numbers, so "0.10" is newer than "0.9".
    auto pa = parse_version(a).value_or(std::vector<unsigned long>{});
    auto pb = parse_version(b).value_or(std::vector<unsigned long>{});
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        unsigned long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

namespace {

// The last segment of the URL's path, without query or fragment.
std::string url_file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    if (slash == std::string_view::npos) return {};
    url.remove_prefix(slash);
    return std::string(url.substr(url.rfind('/') + 1));
}

}  // namespace

Result<std::optional<Update>> read_manifest(std::string_view text, std::string_view platform_key,
                                            std::string_view current) {
    auto doc = json::parse(text);
    if (!doc) return doc.context("manifest: ");
    std::string version;
    json::Json packages;
    auto object = [](const json::Json& v) -> Result<json::Json> {
        if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
        return v;
    };
    json::Record top("Manifest", 2);
    top.required("version", version, json::read_string).required("packages", packages, object);
    if (auto r = top.read(*doc); !r) return r.context("manifest: ");
    if (auto v = parse_version(version); !v) return v.context("manifest: version ");
    // Because the version is decided before the package is looked up, a manifest that is not newer
    // answers none even when it lists nothing for this platform.
    if (compare_versions(version, current) <= 0) return std::nullopt;

    auto entry = packages.find(std::string(platform_key));
    if (entry == packages.end())
        return fail("manifest: version " + version + " has no package for " + std::string(platform_key));
    Update up{version, {}, {}, {}};
    json::Record package("Package", 2);
    package.required("url", up.url, json::read_string).required("signature", up.signature, json::read_string);
    if (auto r = package.read(*entry); !r) return r.context("manifest: package " + std::string(platform_key) + ": ");
    // The scheme is checked here as well as in perform, so a manifest with a bad address fails
    // while it is read, with the manifest named in the error.
    if (!up.url.starts_with("https://")) return fail("manifest: package address is not https: " + up.url);
    up.file_name = url_file_name(up.url);
    if (up.file_name.empty()) return fail("manifest: package address names no file: " + up.url);
    // The name is what the signature's trusted comment vouches for, so a
    // package built for another platform cannot be listed under this one.
    if (!up.file_name.ends_with("-" + std::string(platform_key) + ".tar.gz"))
        return fail("manifest: package " + up.file_name + " is not for " + std::string(platform_key));
    return up;
}

}  // namespace qm::update
