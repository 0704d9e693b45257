/*
 * Maps the three Layout kinds to and from their names. It offers lenient parsing for typed text
 * and the database column, strict JSON reading, and output in either the program's own names or
 * tmux's layout names. Both name tables list the kinds in the enum's index order.
 */
#include "core/state/layout.hpp"

#include <optional>
#include <string>

#include "core/base/text.hpp"

namespace qm::state {

namespace {
constexpr std::string_view names[] = {"tiled", "columns", "rows"};
constexpr std::string_view tmux_names[] = {"tiled", "even-horizontal", "even-vertical"};

std::optional<Layout> by_name(std::string_view s) {
    // Index i is cast straight to a Kind, which works only because names lists the kinds in enum
    // order.
    for (uint8_t i = 0; i < 3; ++i)
        if (s == names[i]) return Layout(static_cast<Layout::Kind>(i));
    return std::nullopt;
}

// The value is the user's: shown, so no control character reaches the message raw.
std::string unknown_variant(std::string_view s) {
    return "unknown variant `" + shown(s) + "`, expected one of `tiled`, `columns`, `rows`";
}
}  // namespace

Layout Layout::parse(std::string_view text) {
    std::string s(trim(text));
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // After trimming and lowercasing, " Even-Horizontal " parses as columns. Anything unmatched,
    // empty text included, becomes tiled.
    if (s == "columns" || s == "column" || s == "h" || s == "x" || s == "even-horizontal") return columns;
    if (s == "rows" || s == "row" || s == "v" || s == "y" || s == "even-vertical") return rows;
    return tiled;
}

Result<Layout> Layout::from_json(const json::Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (auto l = by_name(s)) return *l;
        return fail(unknown_variant(s));
    }
    if (v.is_object()) {
        if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
        auto it = v.begin();
        auto l = by_name(it.key());
        if (!l) return fail(unknown_variant(it.key()));
        // A variant without data carries null as its value.
        if (!it->is_null()) return fail(json::invalid_type(*it, "unit"));
        return *l;
    }
    return fail(json::invalid_type(v, "string or map"));
}

// A kind outside the enum's range falls back to tiled's name instead of reading past the table.
std::string_view Layout::name() const { return kind <= rows ? names[kind] : names[0]; }

std::string_view Layout::tmux_name() const { return kind <= rows ? tmux_names[kind] : tmux_names[0]; }

json::Json to_json(Layout layout) { return json::Json(std::string(layout.name())); }

}  // namespace qm::state
