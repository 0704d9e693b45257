#include "core/install/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/base/text.hpp"

namespace qm::install {

namespace {

using Cell = uint16_t;
// The shorter side of a pair within the limit fits a cell.
static_assert(3000ull * 3000ull == diff_cell_limit && 3000 < UINT16_MAX);

}  // namespace

namespace {
// The number of lines raw_lines gives, counted without splitting: a large
// pair ends in a summary row, and its lines need not be held at all.
size_t line_count(std::string_view text) {
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && !text.ends_with('\n'));
}
}  // namespace

std::vector<DiffRow> line_diff_rows(std::string_view old_text, std::string_view new_text) {
    const size_t n = line_count(old_text), m = line_count(new_text);
    std::vector<DiffRow> rows;
    if (n != 0 && m > diff_cell_limit / n) {
        rows.push_back({0, "…", "(" + std::to_string(n) + " lines -> " + std::to_string(m) + " lines)"});
        return rows;
    }
    // Lines compare and show as UTF-8: a text that is not has its bad bytes
    // replaced first, in a copy made only now that the pair is known to be
    // diffed. A replacement never takes a line feed, so the counts stand.
    if (!is_valid_utf8(old_text) || !is_valid_utf8(new_text)) {
        std::string a = lossy_utf8(old_text), b = lossy_utf8(new_text);
        return line_diff_rows(a, b);
    }
    auto a = raw_lines(old_text);
    auto b = raw_lines(new_text);
    // Lines become numbers first, so the table's inner loop compares integers.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<uint32_t> ia(n), ib(m);
    for (size_t k = 0; k < n; ++k) ia[k] = ids.try_emplace(a[k], static_cast<uint32_t>(ids.size())).first->second;
    for (size_t k = 0; k < m; ++k) ib[k] = ids.try_emplace(b[k], static_cast<uint32_t>(ids.size())).first->second;
    // L[i][j]: the length of the longest common subsequence of a[i..] and b[j..],
    // one row per old line. Under the limit the shorter side has at most 3,000
    // lines, so 16-bit cells hold every length and halve the table. Only the last row and column start at zero; every
    // other cell is written before it is read.
    const size_t w = m + 1;
    auto table = std::make_unique_for_overwrite<Cell[]>((n + 1) * w);
    std::fill_n(&table[n * w], w, Cell{0});
    for (size_t i = n; i-- > 0;) {
        Cell* row = &table[i * w];
        const Cell* below = row + w;
        const uint32_t ai = ia[i];
        row[m] = 0;
        // The cell to the right stays in a register: reloading it from the
        // row just written would put a store-to-load delay in every step.
        Cell right = 0;
        for (size_t j = m; j-- > 0;) {
            right = ai == ib[j] ? Cell(below[j + 1] + 1) : std::max(below[j], right);
            row[j] = right;
        }
    }
    auto L = [&](size_t i, size_t j) { return table[i * w + j]; };
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && ia[i] == ib[j]) {
            ++i, ++j;
        } else if (j < m && (i == n || L(i, j + 1) >= L(i + 1, j))) {
            rows.push_back({i + 1, "+", std::string(b[j])});
            ++j;
        } else {
            rows.push_back({i + 1, "-", std::string(a[i])});
            ++i;
        }
    }
    return rows;
}

json::Json to_json(const DiffRow& r) {
    json::Json j = json::Json::object();
    j["line"] = r.line;
    j["sign"] = r.sign;
    j["text"] = json::text(r.text);
    return j;
}

}  // namespace qm::install
