#pragma once
// The overlay file another program writes to ask for a preview: what to show,
// over which terminal cells, and which process owns the request.
//
//   line 1  path of the file to show (spaces and tabs trimmed)
//   line 2  column of the top-left cell
//   line 3  row of the top-left cell
//   line 4  columns "x" rows
//   line 5  process id of the owner
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/base/files.hpp"

namespace qm::preview {

// Where the overlay file lives when QM_FILES_OVERLAY does not say.
inline constexpr const char* overlay_rel = "/.cache/qm-files/overlay";

struct Placement {
    std::string path;
    int64_t col = 0;
    int64_t row = 0;
    int64_t cols = 0;
    int64_t rows = 0;
    int32_t owner = 0;
    bool operator==(const Placement&) const = default;
};

// QM_FILES_OVERLAY whenever it is set (even empty), else HOME + overlay_rel.
std::string overlay_path();

// Five short lines fit many times over; a longer file is no request (it is
// read at most this far, so a huge or sparse file costs nothing).
inline constexpr size_t overlay_limit = 8 * 1024;

// The overlay file's text; empty when it cannot be read, is longer than
// overlay_limit or is not UTF-8.
std::string read_overlay(const std::string& path);

// The request in an overlay text; none with fewer than five lines or a
// fourth line that does not give exactly two pieces. Numbers that do not
// parse count as 0.
std::optional<Placement> parse_placement(std::string_view text);

// The owner still runs: a pid of 2 or more that signal 0 reaches, or that
// exists under another user (EPERM). 0, 1 and negative pids never count:
// kill() would read them as process groups or init.
bool owner_alive(int32_t owner);

// The file a request names, opened once for all that is read of it: a
// regular file (links followed), else none. A FIFO is opened without waiting
// for a writer, so one planted at the path, even after any earlier look at
// it, costs nothing.
files::Fd open_shown(const std::string& path);

}  // namespace qm::preview
