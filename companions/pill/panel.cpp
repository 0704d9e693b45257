/*
 * Draws and places the pill as an override-redirect GTK pop-up and animates it. show creates the
 * window on first use, rebuilds the Pango layouts in relayout, asks sense_ for the desktop and
 * place for a frame, then apply sizes, moves, shows and raises the window. Three 16 ms GLib
 * timeouts hold this Panel: a slide that eases position and opacity, a cross-fade from a snapshot
 * of the old entry in old_, and a glow pulse started only under a compositor. hide and the
 * destructor remove all three, and on_draw layers the glow, the fade and paint on each frame.
 */
#include "companions/pill/panel.hpp"

#include <gdk/gdkx.h>
#include <X11/Xutil.h>

#include <cmath>

namespace qm::pill {

namespace {

// Builds a layout in the Sans family at an absolute size in pixels; Pango copies the font
// description, so it is freed right away.
LayoutPtr text_layout(GtkWidget* w, const std::string& text, double size, int weight) {
    // Agents' text is shown as text: set_text, never markup.
    LayoutPtr l(gtk_widget_create_pango_layout(w, nullptr));
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, "Sans");
    pango_font_description_set_weight(fd, static_cast<PangoWeight>(weight));
    pango_font_description_set_absolute_size(fd, size * PANGO_SCALE);
    pango_layout_set_font_description(l.get(), fd);
    pango_font_description_free(fd);
    pango_layout_set_text(l.get(), text.c_str(), -1);
    return l;
}

TextSize measure(const LayoutPtr& l) {
    if (!l) return {};
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l.get(), &w, &h);
    return {static_cast<double>(w), static_cast<double>(h)};
}

// Adds a closed sub-path running clockwise from the top-right corner. The radius is clamped to
// half the shorter side: a 20 by 10 box with r 8 gets r 5, which gives round ends.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void paint_text(cairo_t* cr, const LayoutPtr& l, const Rect& at, Rgb c, double alpha) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
    cairo_move_to(cr, at.x, at.y);
    pango_cairo_show_layout(cr, l.get());
}

}  // namespace

Panel::Panel(Sense sense, Jump jump) : sense_(std::move(sense)), jump_(std::move(jump)) {}

Panel::~Panel() {
    stop_slide();
    stop_fade();
    stop_pulse_ticks();
    if (window_) gtk_widget_destroy(window_);
}

void Panel::create() {
    // A pop-up is override-redirect: no window manager moves, decorates or
    // focuses it, and the program never sets the input focus.
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_title(GTK_WINDOW(window_), window_class);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_widget_set_app_paintable(window_, TRUE);
    // Transparency needs both a running compositor and an RGBA visual. composited_ records that,
    // and it chooses between the glow pulse and the shape mask.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (gdk_screen_is_composited(screen)) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, rgba);
            composited_ = true;
        }
    }
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_size_request(window_, static_cast<int>(metric::first_w), static_cast<int>(metric::first_h));
    place_.frame = {0, 0, metric::first_w, metric::first_h};
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_press), this);
    // Realized now so its GdkWindow exists for the X class hint before the window is ever shown.
    gtk_widget_realize(window_);
    // So the pill can be found among the root's windows like any application's.
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (GDK_IS_X11_WINDOW(gw)) {
        XClassHint hint{const_cast<char*>(window_class), const_cast<char*>(window_class)};
        XSetClassHint(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &hint);
    }
}

void Panel::relayout() {
    label_.reset();
    status_.reset();
    question_.reset();
    glyph_.reset();
    if (!entry_) return;
    look_ = look_for(*entry_);
    using namespace metric;
    label_ = text_layout(window_, drawn_text(entry_->label), label_size, label_weight);
    // One line however long the agent's label, line breaks included: cut
    // with an ellipsis at the question's width, so the pill stays on screen.
    pango_layout_set_single_paragraph_mode(label_.get(), TRUE);
    pango_layout_set_width(label_.get(), static_cast<int>(label_max_w * PANGO_SCALE));
    pango_layout_set_ellipsize(label_.get(), PANGO_ELLIPSIZE_END);
    status_ = text_layout(window_, look_.status, status_size, status_weight);
    glyph_ = text_layout(window_, look_.glyph, glyph_size, glyph_weight);
    std::optional<TextSize> q;
    if (!entry_->asking.empty()) {
        question_ = text_layout(window_, drawn_text(entry_->asking), question_size, question_weight);
        pango_layout_set_width(question_.get(), static_cast<int>(question_w * PANGO_SCALE));
        pango_layout_set_wrap(question_.get(), PANGO_WRAP_WORD_CHAR);
        // A negative height caps the question at that many lines and ellipsizes the rest, so a
        // long question adds at most question_lines lines to the pill.
        pango_layout_set_height(question_.get(), -question_lines);
        pango_layout_set_ellipsize(question_.get(), PANGO_ELLIPSIZE_END);
        q = measure(question_);
    }
    layout_ = layout(measure(label_), measure(status_), q);
}

// Rounded up to whole pixels: a 211.3 by 64.2 layout asks for 212 by 65, and with no entry the
// result is zero.
TextSize Panel::fitting() const {
    if (!entry_) return {};
    return {std::ceil(layout_.w), std::ceil(layout_.h)};
}

void Panel::show(const Entry& e) {
    // A new entry on a pill in view fades in over the old one.
    bool fade = window_ && place_.visible && entry_ && *entry_ != e;
    // The glow pulses when the pill first appears and for every new entry.
    if (!window_ || (entry_ && *entry_ != e)) pulse_start_ = g_get_monotonic_time();
    // Ending a running fade drops its snapshot, so a fast second change fades from the entry being
    // replaced, drawn whole, rather than from a half-blended frame.
    stop_fade();
    if (fade) {
        int w = static_cast<int>(place_.frame.width), h = static_cast<int>(place_.frame.height);
        // Painted before entry_ and the layouts change below, at the current frame's size, so the
        // snapshot holds the old entry.
        old_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(old_);
        paint(cr, w, h);
        cairo_destroy(cr);
        fade_start_ = g_get_monotonic_time();
        fade_ = g_timeout_add(16, on_fade_tick, this);
    }
    entry_ = e;
    if (!window_) create();
    relayout();
    TextSize fit = fitting();
    // sense_ is called on each show, so the pill is placed against the desktop as it is at that
    // moment.
    Target t = find_target(sense_());
    Move m = place(place_, t, top_inset, fit.w, fit.h);
    apply(m);
    gtk_widget_queue_draw(window_);
    start_pulse_ticks();
}

void Panel::start_pulse_ticks() {
    if (composited_ && !pulse_) pulse_ = g_timeout_add(16, on_pulse_tick, this);
}

void Panel::stop_pulse_ticks() {
    if (pulse_) g_source_remove(pulse_);
    pulse_ = 0;
}

// Redraws on each tick until pulse_legs legs of pulse_leg_secs have passed since pulse_start_;
// glow_at in on_draw gives the glow strength. With 3 legs of 0.4 s the ticks stop after 1.2 s.
gboolean Panel::on_pulse_tick(gpointer self) {
    auto* p = static_cast<Panel*>(self);
    gtk_widget_queue_draw(p->window_);
    if (g_get_monotonic_time() - p->pulse_start_ < static_cast<gint64>(pulse_legs * pulse_leg_secs * 1e6))
        return G_SOURCE_CONTINUE;
    p->pulse_ = 0;
    return G_SOURCE_REMOVE;
}

void Panel::apply(const Move& m) {
    stop_slide();
    int w = static_cast<int>(m.frame.width), h = static_cast<int>(m.frame.height);
    gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    if (m.slide_in) {
        // The slide starts slide_rise above its target and fully transparent; on_slide_tick eases
        // it down and in.
        slide_from_y_ = m.frame.y - slide_rise;
        set_frame(m.frame.x, slide_from_y_);
        gtk_widget_set_opacity(window_, 0);
        slide_start_ = g_get_monotonic_time();
        slide_ = g_timeout_add(16, on_slide_tick, this);
    } else {
        // A show during a slide-in lands it at once, never left half faded.
        set_frame(m.frame.x, m.frame.y);
        gtk_widget_set_opacity(window_, 1);
    }
    gtk_widget_show(window_);
    update_shape();
    // Raised on every show, above whatever the terminal put on top.
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
}

// Rounded to the nearest pixel, with halves going away from zero: 100.5 becomes 101.
void Panel::set_frame(double x, double y) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void Panel::update_shape() {
    // Without a compositor the window is opaque, so its rounded corners are
    // cut out of its shape (and the input region with it).
    double w = place_.frame.width, h = place_.frame.height;
    // Under a compositor no mask is used. Otherwise the mask is rebuilt only when the size differs
    // from the last shaped one.
    if (composited_ || (w == shaped_w_ && h == shaped_h_)) return;
    shaped_w_ = w;
    shaped_h_ = h;
    // A1 holds one bit per pixel and antialiasing is off, so each edge pixel is wholly in or out;
    // the region covers the set bits.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, static_cast<int>(w), static_cast<int>(h));
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    rounded(cr, 0, 0, w, h, metric::radius);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
}

void Panel::stop_slide() {
    if (slide_) g_source_remove(slide_);
    slide_ = 0;
}

gboolean Panel::on_slide_tick(gpointer self) {
    auto* p = static_cast<Panel*>(self);
    // t counts from 0 at slide_start_ in units of slide_secs. Position and opacity share the eased
    // k, and the source ends on the first tick where t reaches 1.
    double t = (g_get_monotonic_time() - p->slide_start_) / 1e6 / slide_secs;
    double k = ease_out(t);
    p->set_frame(p->place_.frame.x, p->slide_from_y_ + (p->place_.frame.y - p->slide_from_y_) * k);
    gtk_widget_set_opacity(p->window_, k);
    if (t < 1) return G_SOURCE_CONTINUE;
    p->slide_ = 0;
    return G_SOURCE_REMOVE;
}

void Panel::stop_fade() {
    if (fade_) g_source_remove(fade_);
    fade_ = 0;
    if (old_) cairo_surface_destroy(old_);
    old_ = nullptr;
}

gboolean Panel::on_fade_tick(gpointer self) {
    auto* p = static_cast<Panel*>(self);
    gtk_widget_queue_draw(p->window_);
    // Once the time is up, the snapshot is freed after the last redraw was queued, so that redraw
    // paints the new entry alone.
    if (g_get_monotonic_time() - p->fade_start_ < static_cast<gint64>(fade_secs * 1e6)) return G_SOURCE_CONTINUE;
    p->fade_ = 0;
    cairo_surface_destroy(p->old_);
    p->old_ = nullptr;
    return G_SOURCE_REMOVE;
}

// The window and entry_ are kept. place_.visible set to false makes the next show skip the
// cross-fade, and showing the same entry again does not restart the pulse.
void Panel::hide() {
    stop_slide();
    stop_fade();
    stop_pulse_ticks();
    if (window_) {
        gtk_widget_hide(window_);
        gtk_widget_set_opacity(window_, 1);
    }
    place_.visible = false;
}

gboolean Panel::on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* p = static_cast<Panel*>(self);
    // The primary button, as a mouse-down; a double click is two presses, not a third jump.
    if (ev->type == GDK_BUTTON_PRESS && ev->button == GDK_BUTTON_PRIMARY && p->entry_) p->jump_(p->entry_->pane);
    return TRUE;
}

gboolean Panel::on_draw(GtkWidget* w, cairo_t* cr, gpointer self) {
    auto* p = static_cast<Panel*>(self);
    double W = gtk_widget_get_allocated_width(w), H = gtk_widget_get_allocated_height(w);
    // SOURCE with transparent black clears every pixel, alpha included, so each frame starts fully
    // transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (p->composited_ && p->entry_) {
        // paint_corners writes the glow as raw 32-bit pixels. The surface is flushed before that
        // direct write and marked dirty after it, and the stride in bytes divided by 4 gives the
        // row length in pixels.
        cairo_surface_t* corners = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(W), static_cast<int>(H));
        cairo_surface_flush(corners);
        paint_corners(reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(corners)),
                      cairo_image_surface_get_stride(corners) / 4, static_cast<int>(W), static_cast<int>(H),
                      p->look_.accent, glow_at((g_get_monotonic_time() - p->pulse_start_) / 1e6));
        cairo_surface_mark_dirty(corners);
        cairo_set_source_surface(cr, corners, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(corners);
    }
    if (!p->old_) {
        p->paint(cr, W, H);
        return TRUE;
    }
    // The snapshot fades out at 1 − k under the new paint at k. The new paint is grouped so its
    // overlapping layers fade as one: at k 0.25 the old entry shows at 0.75.
    double k = ease_out((g_get_monotonic_time() - p->fade_start_) / 1e6 / fade_secs);
    cairo_set_source_surface(cr, p->old_, 0, 0);
    cairo_paint_with_alpha(cr, 1 - k);
    cairo_push_group(cr);
    p->paint(cr, W, H);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, k);
    return TRUE;
}

void Panel::paint(cairo_t* cr, double W, double H) const {
    using namespace metric;
    if (!entry_) return;   // the view is empty without an entry
    const Rgb a = look_.accent;
    const Layout& l = layout_;
    cairo_save(cr);

    // Everything is clipped to the rounded shape. The accent tint at tint_alpha goes over the
    // opaque material before the bar, badge and text.
    rounded(cr, 0, 0, W, H, radius);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, material.r, material.g, material.b);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, a.r, a.g, a.b, tint_alpha);
    cairo_paint(cr);

    cairo_set_source_rgb(cr, a.r, a.g, a.b);
    cairo_rectangle(cr, 0, 0, bar_w, H);
    cairo_fill(cr);

    cairo_arc(cr, l.badge.mid_x(), l.badge.mid_y(), badge / 2, 0, 2 * M_PI);
    cairo_fill(cr);
    TextSize g = measure(glyph_);
    paint_text(cr, glyph_, {l.badge.mid_x() - g.w / 2, l.badge.mid_y() - g.h / 2, g.w, g.h}, glyph_ink,
               glyph_alpha);

    paint_text(cr, label_, l.label, primary, 1);
    paint_text(cr, status_, l.status, a, status_alpha);
    if (question_) paint_text(cr, question_, l.question, primary, question_alpha);

    // The border sits inside the shape.
    rounded(cr, border_w / 2, border_w / 2, W - border_w, H - border_w, radius - border_w / 2);
    // The path runs half the border width inside the edge, with a radius smaller by the same
    // amount, so a 2 px line stays whole within the clip.
    cairo_set_line_width(cr, border_w);
    cairo_set_source_rgba(cr, a.r, a.g, a.b, border_alpha);
    cairo_stroke(cr);
    cairo_restore(cr);
}

}  // namespace qm::pill
