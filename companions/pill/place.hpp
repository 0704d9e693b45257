#pragma once
// Where the pill goes: on the screen that holds the terminal's largest
// window (else the one under the pointer, else the main one), centred on that
// window (else on the screen), `inset` below the top of the visible frame and
// kept 8 px inside it. All geometry is in root pixels, origin top-left, one
// point to a pixel.
#include <optional>
#include <string>
#include <vector>

namespace qm::pill {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    double max_x() const { return x + w; }
    double max_y() const { return y + h; }
    double mid_x() const { return x + w / 2; }
    double mid_y() const { return y + h / 2; }
    bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    bool operator==(const Rect&) const = default;
};

struct Screen {
    std::string name;   // the monitor's name; with the frame it tells screens apart
    Rect frame;
    Rect visible;       // the work area
    bool operator==(const Screen&) const = default;
};

// What the desktop looks like at one show.
struct Desktop {
    std::vector<Screen> screens;          // in the system's order
    std::optional<size_t> main;           // index of the main (primary) screen
    double pointer_x = 0, pointer_y = 0;
    std::vector<Rect> terminal_windows;   // the terminal's windows, in stacking order
};

struct Target {
    std::optional<Screen> screen;
    std::optional<Rect> window;
};

inline constexpr double edge_margin = 8;
inline constexpr double slide_rise = 46;

// The largest window by area; the first met wins a tie.
std::optional<Rect> largest(const std::vector<Rect>& windows);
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
