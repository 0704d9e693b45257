#pragma once
// The web UI compiled into the program: every file gzipped, looked up by its
// path below the UI's root ("index.html", "app.js").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::assets {

struct Embedded {
    const char* path;
    const char* mime;
    const unsigned char* gz;
    size_t gz_size;
};
// Ends with an entry whose path is null. Generated at build time.
extern const Embedded embedded[];

struct Asset {
    std::string_view mime;
    std::string_view gz;     // the file gzipped, as embedded
    std::string_view plain = {};  // set instead of gz for a file that was never compressed
};

// The script that gives the page the host's words (globalThis.qmWords); made
// by the backend, not embedded.
inline constexpr std::string_view words_path = "host.js";

// "/", "" and "/index.html" all name the page. A path that names no embedded
// file answers none. Without any embedded UI, the page is a short note saying so.
std::optional<Asset> find(std::string_view path);

// The file's bytes, decompressed where they were compressed.
std::optional<std::string> bytes(const Asset& asset);

// Whether the build embedded the real UI (and not the note).
bool ui_built();

}  // namespace qm::assets
