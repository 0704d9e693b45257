#pragma once
// Files the system owns are replaced whole: a sibling temp file created
// exclusively (never through a link), given its final mode, synced, then
// renamed over the target. A failure leaves the target as it was and no
// sibling behind.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/base/result.hpp"

namespace qm::files {

// Errors read "{path}: {os error}".
Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// The whole regular file, or the error "{path}: {os error}". Anything else
// (a FIFO, a device, a folder) is refused without blocking. Without
// follow_links a link in the last place is refused too, for folders others
// can plant files in.
Result<std::string> read_file(const std::string& path, bool follow_links = true);
// The whole file, or none when it cannot be read for any reason.
std::optional<std::string> read_optional(const std::string& path, bool follow_links = true);

// Creates the folder and its missing parents (mode 0777 before umask).
Status create_dirs(const std::string& path);

std::string join(std::string_view a, std::string_view b);

}  // namespace qm::files
