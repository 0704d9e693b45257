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
        if (!digits || parts.size() == 4) return fail("\"" + std::string(text) + "\" is not a version");
        parts.push_back(*parse_int<unsigned long>(part));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

int compare_versions(std::string_view a, std::string_view b) {
    auto pa = parse_version(a).value_or(std::vector<unsigned long>{});
    auto pb = parse_version(b).value_or(std::vector<unsigned long>{});
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        unsigned long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

namespace {

Result<std::string> string_field(const json::Json& obj, std::string_view where, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail("manifest: " + std::string(where) + " has no \"" + key + "\"");
    auto s = json::read_string(*it);
    if (!s) return fail("manifest: " + std::string(where) + " \"" + key + "\": " + s.error());
    return s;
}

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
    if (!doc) return fail("manifest: " + doc.error());
    if (!doc->is_object()) return fail("manifest: not a JSON object");
    auto version = string_field(*doc, "the manifest", "version");
    if (!version) return fail(version.error());
    if (auto v = parse_version(*version); !v) return fail("manifest: version " + v.error());
    if (compare_versions(*version, current) <= 0) return std::nullopt;

    auto packages = doc->find("packages");
    if (packages == doc->end() || !packages->is_object()) return fail("manifest: no \"packages\" object");
    auto entry = packages->find(std::string(platform_key));
    if (entry == packages->end() || !entry->is_object())
        return fail("manifest: version " + *version + " has no package for " + std::string(platform_key));
    std::string where = "package " + std::string(platform_key);
    auto url = string_field(*entry, where, "url");
    if (!url) return fail(url.error());
    auto signature = string_field(*entry, where, "signature");
    if (!signature) return fail(signature.error());
    if (!starts_with(*url, "https://")) return fail("manifest: package address is not https: " + *url);
    std::string name = url_file_name(*url);
    if (name.empty()) return fail("manifest: package address names no file: " + *url);
    return Update{*version, *url, *signature, name};
}

}  // namespace qm::update
