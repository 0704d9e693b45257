#pragma once
// The line diff the set-up preview shows for a file the user shares with the
// installer: the longest common subsequence of the two texts' lines, listing
// only the lines that are added or removed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::install {

// One row: `line` is a line number of the old text (1-based; 0 in the summary
// row), `sign` "+", "-" or "…" (the summary row), `text` the line without its
// line feed.
struct DiffRow {
    size_t line = 0;
    std::string sign;
    std::string text;
    bool operator==(const DiffRow&) const = default;
};

// Above this many line pairs the table is not built: one summary row instead.
inline constexpr size_t diff_cell_limit = 9'000'000;

// Bytes that are not UTF-8 are replaced (U+FFFD) before lines are compared.
std::vector<DiffRow> line_diff_rows(std::string_view old_text, std::string_view new_text);

json::Json to_json(const DiffRow& r);

}  // namespace qm::install
