/*
 * Checks how the pill is placed on a fixed desktop of two screens side by side. find_target picks
 * a screen, and possibly a terminal window, from the pointer and the window list. place turns that
 * target, an inset and a size into a frame and updates the Placement it is given. Calls on one
 * Placement depend on each other: the first show slides in, later calls on a visible pill move or
 * resize it in place, and clearing visible makes the next call slide in again.
 */
#include <gtest/gtest.h>

#include "companions/pill/place.hpp"

using namespace qm::pill;

namespace {
// Two 1000×800 screens side by side, each with a 30 px bar at the top.
Screen left{"L", {0, 0, 1000, 800}, {0, 30, 1000, 770}, true};
// Only the left screen has its last field set, and that is why it is chosen when the pointer is on
// no screen.
Screen right{"R", {1000, 0, 1000, 800}, {1000, 30, 1000, 770}, false};

// Builds a desktop from both screens, with the pointer at (px, py) and the given rectangles as
// terminal windows numbered from 1 in list order. The default pointer lies on the left screen.
Desktop desk(std::vector<Rect> windows, double px = 10, double py = 10) {
    Desktop d{{left, right}, Point{px, py}, {}};
    unsigned long id = 1;
    for (const Rect& r : windows) d.terminal_windows.push_back({id++, r});
    return d;
}
}  // namespace

TEST(PillPlace, ChoosesTheScreenAndTheWindow) {
    struct Case {
        const char* name;
        Desktop d;
        std::optional<std::string> screen;
        std::optional<Rect> window;
    };
    // The window is chosen by area: 600×400 beats 300×200 even though the pointer is on the other
    // screen. Two 120000 px² windows tie, and the first one listed wins. A window's centre picks
    // its screen: 700 + 900/2 = 1150 lies on the right screen.
    const Case cases[] = {
        {"pointer screen", desk({}, 1500, 400), "R", std::nullopt},
        {"pointer off every screen: main", desk({}, -5, 400), "L", std::nullopt},
        {"no screens", Desktop{}, std::nullopt, std::nullopt},
        {"larger window wins over the pointer", desk({{100, 100, 300, 200}, {1200, 100, 600, 400}}, 10, 10), "R",
         Rect{1200, 100, 600, 400}},
        {"tie: first met", desk({{1100, 100, 400, 300}, {100, 100, 300, 400}}), "R", Rect{1100, 100, 400, 300}},
        {"centre on no screen keeps the pointer screen", desk({{2500, 100, 400, 300}}, 1500, 10), "R",
         Rect{2500, 100, 400, 300}},
        {"centre decides, not the corner", desk({{700, 100, 900, 300}}, 10, 10), "R", Rect{700, 100, 900, 300}},
    };
    for (const auto& c : cases) {
        Target t = find_target(c.d);
        EXPECT_EQ(t.screen ? std::optional(t.screen->name) : std::nullopt, c.screen) << c.name;
        EXPECT_EQ(t.window, c.window) << c.name;
    }
}

TEST(PillPlace, FirstShowCentresClampsAndSlidesIn) {
    struct Case {
        const char* name;
        Desktop d;
        double inset, w;
        double x, y;
    };
    // y is the visible top plus the inset: 30 + 108 = 138. x centres on the window or the screen,
    // then stays 8 px inside the visible frame. A 190-wide window at 800 centres the pill at 695,
    // which is clamped to 1000 − 8 − 400 = 592. A width of 990 gives 1000 − 8 − 990 = 2, below the
    // left bound of 8.
    const Case cases[] = {
        {"centred on the screen", desk({}), 108, 400, 300, 138},
        {"centred on the window", desk({{1200, 100, 600, 400}}), 108, 400, 1300, 138},
        {"window partly off to the left", desk({{-300, 100, 500, 400}}), 108, 400, 8, 138},
        {"clamped on the right", desk({{800, 100, 190, 400}}), 108, 400, 592, 138},
        {"wider than the frame less 16: right bound wins", desk({}), 108, 990, 2, 138},
        {"configured inset", desk({}), 0, 400, 300, 30},
    };
    for (const auto& c : cases) {
        Placement p;
        Move m = place(p, find_target(c.d), c.inset, c.w, 80);
        EXPECT_EQ(m.frame, (Rect{c.x, c.y, c.w, 80})) << c.name;
        EXPECT_TRUE(m.slide_in) << c.name;
        EXPECT_TRUE(p.visible);
    }
}

TEST(PillPlace, VisiblePillResizesInPlaceKeepingItsBottomEdge) {
    Placement p;
    Target t = find_target(desk({}));
    place(p, t, 108, 400, 80);
    // The first frame is {300, 138, 400, 80}, with its bottom edge at 218. At height 120 the
    // bottom edge stays put, so y becomes 98.
    Move m = place(p, t, 108, 600, 120);
    EXPECT_FALSE(m.slide_in);
    EXPECT_EQ(m.frame, (Rect{200, 98, 600, 120}));
    // An unknown fitting size leaves everything as it was.
    m = place(p, t, 108, 0, 0);
    EXPECT_EQ(m.frame, (Rect{200, 98, 600, 120}));
}

TEST(PillPlace, ChangeOfScreenOrInsetReplacesWithoutSliding) {
    Placement p;
    place(p, find_target(desk({})), 108, 400, 80);
    Move m = place(p, find_target(desk({}, 1500, 10)), 108, 400, 80);
    EXPECT_FALSE(m.slide_in);
    EXPECT_EQ(m.frame, (Rect{1300, 138, 400, 80}));
    m = place(p, find_target(desk({}, 1500, 10)), 50, 400, 80);
    EXPECT_FALSE(m.slide_in);
    EXPECT_EQ(m.frame, (Rect{1300, 80, 400, 80}));
}

TEST(PillPlace, AfterAHideItSlidesInAgain) {
    Placement p;
    Target t = find_target(desk({}));
    place(p, t, 108, 400, 80);
    p.visible = false;
    EXPECT_TRUE(place(p, t, 108, 400, 80).slide_in);
}

TEST(PillPlace, NoScreenLeavesThePanelWhereItIs) {
    Placement p;
    place(p, find_target(desk({})), 108, 400, 80);
    p.visible = false;
    Move m = place(p, Target{}, 108, 500, 90);
    EXPECT_EQ(m.frame, (Rect{300, 138, 400, 80}));
    EXPECT_FALSE(m.slide_in);
    EXPECT_FALSE(p.placed_on);
    // Both without a screen count as the same: the quick path resizes, x stays.
    m = place(p, Target{}, 108, 500, 90);
    EXPECT_EQ(m.frame, (Rect{300, 128, 500, 90}));
}
