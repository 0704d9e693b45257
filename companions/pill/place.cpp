/*
 * Chooses where the pill goes on each show. find_target picks the screen under the pointer, else
 * the main one, and lets the centre of the largest terminal window override both. place then
 * compares that target and the inset with the Placement kept from the last show. It either resizes
 * in place or positions the pill afresh, and writes the result back for the next call.
 */
#include "companions/pill/place.hpp"

#include <algorithm>

namespace qm::pill {

Target find_target(const Desktop& d) {
    Target t;
    if (d.pointer) t.screen = x11::screen_at(d.screens, *d.pointer);
    if (!t.screen) t.screen = x11::main_screen(d.screens);
    if (auto w = x11::largest(d.terminal_windows)) {
        t.window = w->frame;
        // Root coordinates on both sides: the window's centre picks the screen directly.
        if (auto s = x11::screen_at(d.screens, {w->frame.mid_x(), w->frame.mid_y()})) t.screen = s;
    }
    return t;
}

namespace {
double centred_x(const Target& t, double w) {
    const Rect& vis = t.screen->visible;
    const Rect& centre_on = t.window ? *t.window : vis;
    double x = centre_on.mid_x() - w / 2;
    x = std::max(x, vis.x + edge_margin);
    x = std::min(x, vis.max_x() - w - edge_margin);   // wins when the panel is wider than the frame
    return x;
}
}  // namespace

Move place(Placement& p, const Target& t, double top_inset, double fit_w, double fit_h) {
    bool was_visible = p.visible;
    double old_inset = p.placed_inset;
    p.placed_inset = top_inset;
    Move m{p.frame, false};
    if (was_visible && old_inset == top_inset && p.placed_on == t.screen) {
        // Same screen, same inset: resize in place, keeping the bottom edge.
        if (fit_w > 0) {
            double bottom = p.frame.max_y();
            m.frame.width = fit_w;
            m.frame.height = fit_h;
            m.frame.y = bottom - fit_h;
            if (t.screen) m.frame.x = centred_x(t, fit_w);
        }
    } else if (t.screen) {
        if (fit_w > 0) {
            m.frame.width = fit_w;
            m.frame.height = fit_h;
        }
        m.frame.x = centred_x(t, m.frame.width);
        m.frame.y = t.screen->visible.y + top_inset;
        // Only a hidden panel slides in; a visible one that changes screen or inset jumps to its
        // new frame.
        m.slide_in = !was_visible;
        p.placed_on = t.screen;
    } else {
        // With no screen known, the frame stays as it was and placed_on is cleared, so the next
        // show that has a screen places afresh.
        p.placed_on.reset();
    }
    p.frame = m.frame;
    p.visible = true;
    return m;
}

}  // namespace qm::pill
