#include "companions/pill/place.hpp"

#include <algorithm>

namespace qm::pill {

std::optional<Rect> largest(const std::vector<Rect>& windows) {
    std::optional<Rect> best;
    for (const Rect& r : windows)
        if (!best || r.w * r.h > best->w * best->h) best = r;
    return best;
}

Target find_target(const Desktop& d) {
    Target t;
    for (const Screen& s : d.screens)
        if (s.frame.contains(d.pointer_x, d.pointer_y)) {
            t.screen = s;
            break;
        }
    if (!t.screen && d.main && *d.main < d.screens.size()) t.screen = d.screens[*d.main];
    t.window = largest(d.terminal_windows);
    if (t.window) {
        // Root coordinates need no flip: the window's centre picks the screen directly.
        for (const Screen& s : d.screens)
            if (s.frame.contains(t.window->mid_x(), t.window->mid_y())) {
                t.screen = s;
                break;
            }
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
            m.frame.w = fit_w;
            m.frame.h = fit_h;
            m.frame.y = bottom - fit_h;
            if (t.screen) m.frame.x = centred_x(t, fit_w);
        }
    } else if (t.screen) {
        if (fit_w > 0) {
            m.frame.w = fit_w;
            m.frame.h = fit_h;
        }
        m.frame.x = centred_x(t, m.frame.w);
        m.frame.y = t.screen->visible.y + top_inset;
        m.slide_in = !was_visible;
        p.placed_on = t.screen;
    } else {
        p.placed_on.reset();
    }
    p.frame = m.frame;
    p.visible = true;
    return m;
}

}  // namespace qm::pill
