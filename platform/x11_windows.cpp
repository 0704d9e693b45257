#include "platform/x11_windows.hpp"

#include <algorithm>
#include <cmath>

// Xlib last: its macros (Status, Bool, None) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace qm::x11 {

namespace {

// Windows can vanish between listing and reading them; Xlib's default
// handler (and GDK's) would end the process over the BadWindow that follows.
// The guard swaps in a handler that ignores errors for the length of a query
// and flushes the replies before putting the previous one back. Xlib keeps
// one process-wide handler, and every caller here runs on one thread.
int ignore_error(::Display*, XErrorEvent*) { return 0; }

class ErrorGuard {
public:
    explicit ErrorGuard(::Display* dpy) : dpy_(dpy), previous_(XSetErrorHandler(ignore_error)) {}
    ~ErrorGuard() {
        XSync(dpy_, False);
        XSetErrorHandler(previous_);
    }
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;

private:
    ::Display* dpy_;
    XErrorHandler previous_;
};

// A property of 32-bit items (CARDINAL, WINDOW); Xlib hands them over as longs.
std::optional<std::vector<unsigned long>> long_property(::Display* dpy, ::Window w, const char* name,
                                                        Atom type) {
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == 0) return std::nullopt;  // no client ever set it
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual_type, &actual_format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<std::vector<unsigned long>> out;
    if (data && actual_type == type && actual_format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.emplace(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

// Bottom to top, as X lists both forms.
std::vector<::Window> stacking(::Display* dpy, ::Window root) {
    if (auto list = long_property(dpy, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW))
        return {list->begin(), list->end()};
    ::Window root_ret = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    std::vector<::Window> out;
    if (XQueryTree(dpy, root, &root_ret, &parent, &children, &n)) out.assign(children, children + n);
    if (children) XFree(children);
    return out;
}

bool has_class(::Display* dpy, ::Window w, std::string_view cls) {
    XClassHint hint{};
    if (!XGetClassHint(dpy, w, &hint)) return false;
    bool match = hint.res_class && cls == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

Rect intersect(const Rect& a, const Rect& b) {
    double x0 = std::max(a.min_x(), b.min_x()), y0 = std::max(a.min_y(), b.min_y());
    double x1 = std::min(a.max_x(), b.max_x()), y1 = std::min(a.max_y(), b.max_y());
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The work area of the current desktop, if a window manager publishes one.
std::optional<Rect> work_area(::Display* dpy, ::Window root) {
    auto area = long_property(dpy, root, "_NET_WORKAREA", XA_CARDINAL);
    if (!area || area->size() < 4) return std::nullopt;
    size_t desktop = 0;
    if (auto cur = long_property(dpy, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL); cur && !cur->empty())
        desktop = (*cur)[0];
    if (desktop * 4 + 3 >= area->size()) desktop = 0;
    const auto* a = area->data() + desktop * 4;
    return Rect{double(long(a[0])), double(long(a[1])), double(a[2]), double(a[3])};
}

}  // namespace

std::vector<WindowInfo> windows_of_class(Display* dpy, std::string_view cls) {
    std::vector<WindowInfo> out;
    if (!dpy) return out;
    ErrorGuard guard(dpy);
    ::Window root = DefaultRootWindow(dpy);
    auto order = stacking(dpy, root);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        ::Window w = *it;
        if (!has_class(dpy, w, cls)) continue;
        XWindowAttributes attr{};
        if (!XGetWindowAttributes(dpy, w, &attr) || attr.map_state != IsViewable) continue;
        int x = 0, y = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child)) continue;
        out.push_back({w, Rect{double(x), double(y), double(attr.width), double(attr.height)}});
    }
    return out;
}

std::vector<WindowInfo> terminal_windows(Display* dpy) { return windows_of_class(dpy, terminal_class); }

std::optional<WindowInfo> largest(const std::vector<WindowInfo>& windows) {
    std::optional<WindowInfo> best;
    for (const auto& w : windows)
        if (!best || w.frame.area() > best->frame.area()) best = w;
    return best;
}

std::vector<Screen> screens(Display* dpy) {
    std::vector<Screen> out;
    if (!dpy) return out;
    ErrorGuard guard(dpy);
    ::Window root = DefaultRootWindow(dpy);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        if (XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n)) {
            for (int i = 0; i < n; ++i) {
                Screen s;
                if (char* name = mons[i].name ? XGetAtomName(dpy, mons[i].name) : nullptr) {
                    s.name = name;
                    XFree(name);
                }
                s.frame = {double(mons[i].x), double(mons[i].y), double(mons[i].width), double(mons[i].height)};
                s.main = mons[i].primary;
                out.push_back(std::move(s));
            }
            XRRFreeMonitors(mons);
        }
    }
    if (out.empty()) {
        int scr = DefaultScreen(dpy);
        out.push_back({"", Rect{0, 0, double(DisplayWidth(dpy, scr)), double(DisplayHeight(dpy, scr))}, {}, true});
    }
    if (std::none_of(out.begin(), out.end(), [](const Screen& s) { return s.main; })) out.front().main = true;
    auto area = work_area(dpy, root);
    for (auto& s : out) {
        s.visible = s.frame;
        if (area) {
            Rect v = intersect(s.frame, *area);
            if (!v.is_zero()) s.visible = v;
        }
    }
    return out;
}

std::optional<Screen> main_screen(const std::vector<Screen>& screens) {
    for (const auto& s : screens)
        if (s.main) return s;
    return std::nullopt;
}

std::optional<Screen> screen_at(const std::vector<Screen>& screens, Point p) {
    for (const auto& s : screens)
        if (s.frame.contains(p)) return s;
    return std::nullopt;
}

std::optional<Point> pointer(Display* dpy) {
    if (!dpy) return std::nullopt;
    ErrorGuard guard(dpy);
    ::Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return Point{double(rx), double(ry)};
}

double flip_height(const std::vector<Screen>& screens) {
    for (const auto& s : screens)
        if (s.frame.x == 0 && s.frame.y == 0) return s.frame.height;
    if (auto m = main_screen(screens)) return m->frame.height;
    return 0;
}

Point flip(Point p, double h) { return {p.x, h - p.y}; }

Rect flip(const Rect& r, double h) { return {r.x, h - r.y - r.height, r.width, r.height}; }

PixelRect to_pixels(const Rect& r) {
    long x0 = std::lround(r.min_x()), y0 = std::lround(r.min_y());
    long x1 = std::lround(r.max_x()), y1 = std::lround(r.max_y());
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

}  // namespace qm::x11
