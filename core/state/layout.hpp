#pragma once
// How a workspace's panes are arranged, and the names it goes by in JSON, in
// the `workspaces.layout` column, in the `@qm_layout` window option and in tmux.
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::state {

struct Layout {
    enum Kind : uint8_t { tiled = 0, columns = 1, rows = 2 };
    Kind kind = tiled;

    constexpr Layout() = default;
    constexpr Layout(Kind k) : kind(k) {}

    // Lenient reading for typed-in text and the database column: trimmed,
    // ASCII case ignored, aliases accepted; anything unknown is tiled.
    static Layout parse(std::string_view text);

    // Strict JSON reading: "tiled", "columns", "rows", or {"<name>": null}.
    static Result<Layout> from_json(const json::Json& v);

    // "tiled", "columns", "rows".
    std::string_view name() const;
    // "tiled", "even-horizontal", "even-vertical".
    std::string_view tmux_name() const;

    friend constexpr bool operator==(Layout, Layout) = default;
};

json::Json to_json(Layout layout);

}  // namespace qm::state
