/*
 * Checks the tmux-free parts of the pane grid: turning a pane listing plus waiting rows into
 * per-window maps, and the JSON layout of a board.
 */
#include <gtest/gtest.h>

#include "core/attention/grid.hpp"

using namespace qm;
using attention::GridPane;
using attention::GridWindow;

namespace {
// Sets only pane, kind and colour; every other Waiting field keeps its default.
attention::Waiting entry(std::string pane, std::string kind, std::string colour) {
    attention::Waiting w;
    w.pane = std::move(pane);
    w.kind = std::move(kind);
    w.colour = std::move(colour);
    return w;
}
}  // namespace

// A row needs at least seven bar-separated fields, and any extra fields become part of the window
// name, so "web|with|bars" survives. The __idle__ window and blank lines vanish. "x", "-1" and an
// overflowing height become 0, while "+3" becomes 3. A window spans its largest left+width and
// top+height, so 0+201 and 21+5 give 201 by 26. A pane with an input row is waiting in that row's
// colour, not the later stop row's. A pane with a working row is working, and the rest are idle.
TEST(GridParse, PanesBecomeWindowMaps) {
    std::string listing =
        "%1|0|0|100|20|node|api-ws\n"
        "%2|101|0|100|20|claude|api-ws\r\n"
        "%3|0|0|80|24|zsh|__idle__\n"
        "%4|0|0|x|24|bash|web|with|bars\n"
        "%5|0|0|80|24|bash\n"           // six parts: skipped
        "%6|+3|0|-1|99999999999|sh|web|with|bars\n"
        "\n"
        "%7|0|21|201|5|vim|api-ws\n";
    std::unordered_map<std::string, std::string> names{{"api-ws", "api"}};
    std::vector<attention::Waiting> rows{entry("%1", "working", "working"), entry("%2", "input", "colour208"),
                                         entry("%2", "stop", "green"), entry("%6", "stop", "red")};
    auto windows = attention::grid_parse(listing, names, rows);
    std::vector<GridWindow> want{
        {"api-ws", "api", 201, 26,
         {{"%1", 0, 0, 100, 20, "node", "working", "working"},
          {"%2", 101, 0, 100, 20, "claude", "waiting", "colour208"},
          {"%7", 0, 21, 201, 5, "vim", "idle", ""}}},
        {"web|with|bars", "web|with|bars", 3, 24,
         {{"%4", 0, 0, 0, 24, "bash", "idle", ""}, {"%6", 3, 0, 0, 0, "sh", "waiting", "red"}}},
    };
    EXPECT_EQ(windows, want);
}

// Fields appear in declaration order, and the untouched Waiting fields show as zero, empty or
// null.
TEST(GridParse, BoardWritesInFieldOrder) {
    attention::Board b;
    b.rows.push_back(entry("%1", "input", "yellow"));
    b.windows.push_back({"w", "n", 3, 4, {{"%1", 1, 2, 3, 4, "node", "waiting", "yellow"}}});
    EXPECT_EQ(
        json::dump(attention::to_json(b)),
        R"({"rows":[{"pane":"%1","ordinal":0,"kind":"input","glyph":"","since":0,"age":0,"colour":"yellow","window":"","cwd":"","asking":null,"progress":null}],)"
        R"("windows":[{"window":"w","name":"n","cols":3,"rows":4,"panes":[{"pane":"%1","left":1,"top":2,"width":3,"height":4,"cmd":"node","state":"waiting","colour":"yellow"}]}]})");
}
