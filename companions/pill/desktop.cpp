#include "companions/pill/desktop.hpp"

#include <gtk/gtk.h>

namespace qm::pill {

namespace {
Rect rect(const GdkRectangle& r) {
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
            static_cast<double>(r.height)};
}
}  // namespace

Desktop read_desktop() {
    Desktop d;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return d;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle geo, work;
        gdk_monitor_get_geometry(m, &geo);
        // The work area is _NET_WORKAREA where a window manager publishes it, else the monitor.
        gdk_monitor_get_workarea(m, &work);
        const char* model = gdk_monitor_get_model(m);
        d.screens.push_back({model ? model : std::to_string(i), rect(geo), rect(work)});
        if (m == primary) d.main = static_cast<size_t>(i);
    }
    // A server without a primary monitor (a bare Xvfb) has its first as the main one.
    if (!d.main && n > 0) d.main = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* ptr = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(ptr, nullptr, &x, &y);
            d.pointer_x = x;
            d.pointer_y = y;
        }
    }
    d.terminal_windows = {};
    return d;
}

}  // namespace qm::pill
