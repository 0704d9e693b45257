#pragma once
// The folder lister behind the workspace editor's directory shell: typed
// paths resolved the way a shell would, one folder listed or created.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::state {

struct DirListing {
    std::string path;                // canonical when that succeeds
    std::vector<std::string> dirs;   // entries that are folders
    std::vector<std::string> files;  // everything else, links to folders included

    friend bool operator==(const DirListing&, const DirListing&) = default;
};

json::Json to_json(const DirListing& d);

namespace fs {

// "~" is HOME (empty when unset) and "~/rest" is HOME joined with rest;
// anything else, "~user" included, is unchanged.
std::string expand_tilde(std::string_view text);

// The typed path, taken against the base (else HOME, else "/") when
// relative, with "." and ".." folded lexically; the file system is not read.
std::string resolve(std::string_view input, const std::optional<std::string>& base);

// Errors read "{path}: {system error}".
Result<DirListing> list_dir(std::string_view input, const std::optional<std::string>& base);
// Creates exactly one folder; answers its resolved path.
Result<std::string> create_dir(std::string_view input, const std::optional<std::string>& base);

// Lower-cases UTF-8 text by Unicode's rules (the listing's sort key);
// invalid bytes are kept as they are.
std::string lower(std::string_view text);

}  // namespace fs
}  // namespace qm::state
