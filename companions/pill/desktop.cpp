/*
 * Fills a Desktop from the X server behind GDK's default display; with no display, or one that is
 * not X11, it returns the default Desktop.
 */
#include "companions/pill/desktop.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace qm::pill {

Desktop read_desktop() {
    Desktop d;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return d;
    x11::Display* dpy = gdk_x11_display_get_xdisplay(display);
    d.screens = x11::screens(dpy);
    d.pointer = x11::pointer(dpy);
    d.terminal_windows = x11::terminal_windows(dpy);
    return d;
}

}  // namespace qm::pill
