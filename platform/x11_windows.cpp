#include "platform/x11_windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Xlib last: its macros (Status, Bool, None) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

namespace qm::x11 {

namespace {

// Xlib's default error handler (and GDK's) ends the process over an error
// such as a BadWindow for a window that has just gone. The guard swaps in a handler that ignores errors for the length of a query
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

// An XCB reply, its error (if any) taken and dropped: an error left without
// a taker would travel to Xlib's event queue and its error handler.
template <class Reply, class Cookie>
Reply* take(Reply* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c, Cookie cookie) {
    xcb_generic_error_t* err = nullptr;
    Reply* r = reply(c, cookie, &err);
    free(err);
    return r;
}

// The class half of a WM_CLASS reply ("instance\0class\0"); empty when it
// holds none.
std::string_view class_of(xcb_get_property_reply_t* r) {
    if (r->type != XCB_ATOM_STRING) return {};
    std::string_view v(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
    size_t nul = v.find('\0');
    if (nul == std::string_view::npos) return {};
    std::string_view klass = v.substr(nul + 1);
    return klass.substr(0, klass.find('\0'));
}

// What is asked of the root, all at once: the window manager's stacking
// order, the root's children, and the class recorded for the terminal the
// app launched.
struct RootAsk {
    xcb_get_property_cookie_t stacking;
    xcb_query_tree_cookie_t tree;
    std::optional<xcb_get_property_cookie_t> launched;
};

RootAsk ask_root(xcb_connection_t* c, ::Display* dpy, xcb_window_t root, bool launched) {
    // Xlib remembers interned atoms, so only the first call asks the server.
    xcb_atom_t stacking_atom = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
    RootAsk a{xcb_get_property(c, 0, root, stacking_atom, XCB_ATOM_WINDOW, 0, 1 << 16), xcb_query_tree(c, root), {}};
    if (launched)
        a.launched = xcb_get_property(c, 0, root, XInternAtom(dpy, launched_class_property, False), XCB_ATOM_STRING,
                                      0, 64);
    return a;
}

// The top-level windows bottom to top, as X lists both forms: the stacking
// order when a window manager publishes one, else the root's children.
std::vector<xcb_window_t> stacking_order(xcb_connection_t* c, const RootAsk& a) {
    std::vector<xcb_window_t> order;
    bool managed = false;
    if (auto* r = take(xcb_get_property_reply, c, a.stacking)) {
        if (r->type == XCB_ATOM_WINDOW && r->format == 32) {
            auto* w = static_cast<xcb_window_t*>(xcb_get_property_value(r));
            order.assign(w, w + xcb_get_property_value_length(r) / 4);
            managed = true;
        }
        free(r);
    }
    if (auto* r = take(xcb_query_tree_reply, c, a.tree)) {
        if (!managed) {
            auto* w = xcb_query_tree_children(r);
            order.assign(w, w + xcb_query_tree_children_length(r));
        }
        free(r);
    }
    return order;
}

// The launched terminal's class; empty when it was not asked for or none
// was recorded.
std::string launched_class(xcb_connection_t* c, const RootAsk& a) {
    std::string out;
    if (!a.launched) return out;
    if (auto* r = take(xcb_get_property_reply, c, *a.launched)) {
        if (r->type == XCB_ATOM_STRING) {
            std::string_view v(static_cast<const char*>(xcb_get_property_value(r)),
                               size_t(xcb_get_property_value_length(r)));
            out = v.substr(0, v.find('\0'));
        }
        free(r);
    }
    return out;
}

// What is asked of each window, all at once.
struct Ask {
    xcb_get_property_cookie_t cls;
    xcb_get_window_attributes_cookie_t attr;
    xcb_get_geometry_cookie_t geo;
    xcb_translate_coordinates_cookie_t pos;
};

Ask ask(xcb_connection_t* c, xcb_window_t w, xcb_window_t root) {
    return {xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 512), xcb_get_window_attributes(c, w),
            xcb_get_geometry(c, w), xcb_translate_coordinates(c, w, root, 0, 0)};
}

// The window's place on the root when it is viewable and of one of the
// classes. Every reply is taken, also those of windows that do not match.
std::optional<Rect> matching_frame(xcb_connection_t* c, const Ask& a, const std::vector<std::string>& classes) {
    bool match = false;
    if (auto* r = take(xcb_get_property_reply, c, a.cls)) {
        std::string_view klass = class_of(r);
        match = !klass.empty() && std::find(classes.begin(), classes.end(), klass) != classes.end();
        free(r);
    }
    auto* attr = take(xcb_get_window_attributes_reply, c, a.attr);
    auto* geo = take(xcb_get_geometry_reply, c, a.geo);
    auto* pos = take(xcb_translate_coordinates_reply, c, a.pos);
    std::optional<Rect> out;
    if (match && attr && geo && pos && attr->map_state == XCB_MAP_STATE_VIEWABLE)
        out = Rect{double(pos->dst_x), double(pos->dst_y), double(geo->width), double(geo->height)};
    free(attr);
    free(geo);
    free(pos);
    return out;
}

}  // namespace

std::vector<WindowInfo> windows_of_classes(Display* dpy, std::vector<std::string> classes, bool launched) {
    std::vector<WindowInfo> out;
    if (!dpy) return out;
    // Polled many times a second while a panel shows, so the requests go out
    // in batches (the order; every window's class, state and place) with one
    // wait each, not one wait per request. Errors come back as replies here
    // (a window destroyed meanwhile has none), so no error handler is involved.
    xcb_connection_t* c = XGetXCBConnection(dpy);
    xcb_window_t root = DefaultRootWindow(dpy);
    const RootAsk top = ask_root(c, dpy, root, launched);
    std::vector<xcb_window_t> order = stacking_order(c, top);
    if (std::string k = launched_class(c, top); !k.empty()) classes.push_back(std::move(k));
    std::vector<Ask> asks;
    asks.reserve(order.size());
    for (xcb_window_t w : order) asks.push_back(ask(c, w, root));
    for (size_t i = 0; i < order.size(); ++i)
        if (auto frame = matching_frame(c, asks[i], classes)) out.push_back({order[i], *frame});
    std::reverse(out.begin(), out.end());  // frontmost first
    return out;
}

std::vector<WindowInfo> terminal_windows(Display* dpy) {
    return windows_of_classes(dpy, {terminal_classes.begin(), terminal_classes.end()}, true);
}

bool record_terminal_class(unsigned long window) {
    // A connection of its own, through XCB: the caller may be any thread,
    // and a window gone meanwhile comes back as an error reply, never through
    // Xlib's process-wide error handler.
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    bool done = false;
    auto atom_cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(launched_class_property)), launched_class_property);
    auto cls_cookie = xcb_get_property(c, 0, xcb_window_t(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 512);
    auto* atom = take(xcb_intern_atom_reply, c, atom_cookie);
    if (auto* r = take(xcb_get_property_reply, c, cls_cookie)) {
        std::string_view klass = class_of(r);
        if (atom && it.rem && !klass.empty()) {
            auto set = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, it.data->root, atom->atom,
                                                   XCB_ATOM_STRING, 8, uint32_t(klass.size()), klass.data());
            xcb_generic_error_t* err = xcb_request_check(c, set);
            done = err == nullptr;
            free(err);
        }
        free(r);
    }
    free(atom);
    xcb_disconnect(c);
    return done;
}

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

std::optional<Rect> main_work_area() {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    auto main = main_screen(screens(dpy));
    XCloseDisplay(dpy);
    if (!main) return std::nullopt;
    return main->visible;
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
