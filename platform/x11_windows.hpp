#pragma once
// The terminal's windows and the screens, read from the X server, for the
// companion apps that place panels over them.
//
// Two coordinate systems meet here. X11 gives root pixels with the origin at
// the top-left and y growing down (the same orientation as a window list's
// bounds). Panel placement is worked out in points with the origin at the
// bottom-left of the primary screen and y growing up. One point is one pixel;
// `flip` converts between the two.
//
// Free of Xlib's headers on purpose: Xlib defines macros (Status, Bool, None)
// that clash with ordinary C++ names.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace qm::x11 {

using Display = ::_XDisplay;

// WM_CLASS classes of the terminal the system opens: xterm, and what Debian's
// x-terminal-emulator may resolve to (lxterm runs uxterm in a UTF-8 locale,
// which the terminal is started in, and koi8rxterm in a KOI8-R one).
inline constexpr std::array<std::string_view, 3> terminal_classes{"XTerm", "UXTerm", "KOI8RXTerm"};

// Root-window property (STRING) holding the class of the terminal the app
// last opened, so the terminal's windows are found whatever the Debian
// alternative resolves to.
inline constexpr const char* launched_class_property = "_QUILTMARK_TERMINAL_CLASS";

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double min_x() const { return x; }
    double min_y() const { return y; }
    double max_x() const { return x + width; }
    double max_y() const { return y + height; }
    double mid_x() const { return x + width / 2; }
    double mid_y() const { return y + height / 2; }
    double area() const { return width * height; }
    bool is_zero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
    // Half-open, as a frame contains its origin but not its far edges.
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    bool operator==(const Rect&) const = default;
};

// One viewable top-level window. `frame` is in root pixels, top-left origin.
struct WindowInfo {
    unsigned long id = 0;  // the X window id
    Rect frame;
    bool operator==(const WindowInfo&) const = default;
};

// One monitor. Both rectangles in root pixels, top-left origin. `visible` is
// the part of the monitor inside the work area a window manager publishes
// (_NET_WORKAREA), else the whole monitor. `main` marks the primary monitor.
struct Screen {
    std::string name;
    Rect frame;
    Rect visible;
    bool main = false;
    bool operator==(const Screen&) const = default;
};

// The viewable top-level windows whose WM_CLASS class is one of `classes`,
// frontmost first; with `launched`, the class recorded under
// launched_class_property counts too. The stacking order comes from
// _NET_CLIENT_LIST_STACKING when the root has it (a window manager runs),
// else from the root's children. X errors from windows that vanish while
// being read are absorbed; a window that cannot be read is left out.
std::vector<WindowInfo> windows_of_classes(Display* dpy, std::vector<std::string> classes, bool launched);

// The windows of the terminal's classes: terminal_classes and the class
// recorded under launched_class_property.
std::vector<WindowInfo> terminal_windows(Display* dpy);

// Records the WM_CLASS class of `window` under launched_class_property, on
// the display DISPLAY names; false when there is no display, the window is
// gone or has no class.
bool record_terminal_class(unsigned long window);

// The window with the largest width x height; the first one met wins a tie.
std::optional<WindowInfo> largest(const std::vector<WindowInfo>& windows);

// The RandR monitors (active ones), in the server's order. When RandR offers
// none, the whole root is one screen, marked main. When no monitor is marked
// primary, the first one is main.
std::vector<Screen> screens(Display* dpy);

// The main screen, if any.
std::optional<Screen> main_screen(const std::vector<Screen>& screens);

// The main screen's visible frame, over a connection of its own to the
// display DISPLAY names; none when there is no display.
std::optional<Rect> main_work_area();

// The first screen whose frame contains the point (root pixels).
std::optional<Screen> screen_at(const std::vector<Screen>& screens, Point p);

// The pointer's position on the root, in root pixels; none when it is on
// another X screen or the query fails.
std::optional<Point> pointer(Display* dpy);

// The height the two coordinate systems flip around: the height of the screen
// whose frame starts at the origin, else of the main screen, else 0.
double flip_height(const std::vector<Screen>& screens);

// Converts between root pixels (top-left origin) and points (bottom-left
// origin) around flip height h. Each form is the other's inverse (flipping
// twice gives the original back).
Point flip(Point p, double h);
Rect flip(const Rect& r, double h);

// A rectangle rounded to whole pixels, as the X server takes it: each edge
// rounded to the nearest pixel, so adjacent rectangles stay adjacent.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};
PixelRect to_pixels(const Rect& r);

}  // namespace qm::x11
