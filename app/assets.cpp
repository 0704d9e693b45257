#include "app/assets.hpp"

#include <zlib.h>

#include "core/base/host.hpp"
#include "core/base/json.hpp"

namespace qm::assets {

namespace {

// The page shown when the build had no UI to embed. Both consumers of HTML
// read it decompressed, so it is kept as plain text.
constexpr std::string_view fallback_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>quiltmark</title></head>"
    "<body><p>UI not built</p></body></html>";

// The words of the page's texts that name the desktop's programs and keys,
// from the backend's own table, so the page and the backend never disagree.
// Loaded as a plain script before the bundle runs.
const std::string& words_script() {
    static const std::string script = [] {
        const host::Words& w = host::words;
        json::Writer j;
        j.field("terminal", w.terminal).field("pin_window", w.pin_window).field("mod", w.mod);
        j.field("machine", w.machine).field("install", w.install);
        return "globalThis.qmWords = Object.freeze(" + json::dump(j.done()) + ");\n";
    }();
    return script;
}

}  // namespace

bool ui_built() { return embedded[0].path != nullptr; }

std::optional<Asset> find(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (path.empty()) path = "index.html";
    if (path == words_path) return Asset{"text/javascript; charset=utf-8", {}, words_script()};
    for (const Embedded* e = embedded; e->path; ++e) {
        if (path == e->path)
            return Asset{e->mime, {reinterpret_cast<const char*>(e->gz), e->gz_size}};
    }
    if (!ui_built() && path == "index.html") return Asset{"text/html; charset=utf-8", {}, fallback_page};
    return std::nullopt;
}

std::optional<std::string> bytes(const Asset& asset) {
    if (!asset.plain.empty()) return std::string(asset.plain);
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(asset.gz.data()));
    zs.avail_in = static_cast<uInt>(asset.gz.size());
    std::string out;
    char buf[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace qm::assets
