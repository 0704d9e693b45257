#include "core/install/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace qm::install {

namespace {

// Pieces between line feeds; the empty piece after a final line feed (or of
// the empty text) is not a line. A carriage return stays in its line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace

std::vector<DiffRow> line_diff_rows(std::string_view old_text, std::string_view new_text) {
    auto a = lines_of(old_text);
    auto b = lines_of(new_text);
    const size_t n = a.size(), m = b.size();
    std::vector<DiffRow> rows;
    if (n != 0 && m > diff_cell_limit / n) {
        rows.push_back({0, "…", "(" + std::to_string(n) + " lines -> " + std::to_string(m) + " lines)"});
        return rows;
    }
    // Lines become numbers first, so the table's inner loop compares integers.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<uint32_t> ia(n), ib(m);
    for (size_t k = 0; k < n; ++k) ia[k] = ids.try_emplace(a[k], static_cast<uint32_t>(ids.size())).first->second;
    for (size_t k = 0; k < m; ++k) ib[k] = ids.try_emplace(b[k], static_cast<uint32_t>(ids.size())).first->second;
    // L[i][j]: the length of the longest common subsequence of a[i..] and b[j..].
    const size_t w = m + 1;
    std::unique_ptr<uint32_t[]> table(new uint32_t[(n + 1) * w]());
    auto L = [&](size_t i, size_t j) -> uint32_t& { return table[i * w + j]; };
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            L(i, j) = ia[i] == ib[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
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
