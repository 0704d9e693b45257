#pragma once
// Where the pill goes: on the screen that holds the terminal's largest
// window (else the one under the pointer, else the main one), centred on that
// window (else on the screen), `inset` below the top of the visible frame and
// kept 8 px inside it. All geometry is in root pixels, origin top-left, one
// point to a pixel. The formulas are the bottom-left ones flipped: "maxY −
// height − inset" from the bottom is "top + inset" from the top.
#include <optional>
#include <string>
#include <vector>

#include "platform/x11_windows.hpp"

namespace qm::pill {

using x11::Point;
using x11::Rect;
using x11::Screen;

// What the desktop looks like at one show.
struct Desktop {
    std::vector<Screen> screens;               // in the server's order, the main one marked
    std::optional<Point> pointer;
    std::vector<x11::WindowInfo> terminal_windows;   // frontmost first
};

struct Target {
    std::optional<Screen> screen;
    std::optional<Rect> window;
};

inline constexpr double edge_margin = 8;
inline constexpr double slide_rise = 46;

Target find_target(const Desktop& d);

// The placement carried from one show to the next.
struct Placement {
    bool visible = false;
    std::optional<Screen> placed_on;
    double placed_inset = -1;   // so the first show always places
    Rect frame;                 // the panel's frame now
};

struct Move {
    Rect frame;                 // where the panel ends up
    bool slide_in = false;      // start slide_rise higher at alpha 0 and slide to `frame`
};

// One show: the panel's fitting size (width 0 = unknown), the target and the
// inset; updates `p` and answers where the panel goes.
Move place(Placement& p, const Target& t, double top_inset, double fit_w, double fit_h);

}  // namespace qm::pill
