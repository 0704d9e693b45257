#pragma once
// The visible pill: one borderless pop-up window the size of the pill,
// never focused, mapped while shown, drawn with cairo and Pango. A click
// anywhere on it jumps to the pane on display.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companions/pill/feed.hpp"
#include "companions/pill/place.hpp"
#include "companions/pill/view.hpp"

namespace qm::pill {

inline constexpr const char* window_class = "QuiltmarkPill";
inline constexpr double slide_secs = 0.26;
inline constexpr double fade_secs = 0.18;   // a new entry over the old one

struct LayoutUnref {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutUnref>;

class Panel {
public:
    using Sense = std::function<Desktop()>;
    using Jump = std::function<void(const std::string& pane)>;
    Panel(Sense sense, Jump jump);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Distance from the top of the visible frame, set before each show.
    double top_inset = 108;

    // Publishes the entry, creates the window on first use, places and raises it.
    void show(const Entry& e);
    void hide();

    const std::optional<Entry>& entry() const { return entry_; }
    bool visible() const { return place_.visible; }
    GtkWidget* window() const { return window_; }
    // The size the content wants for the entry on display.
    TextSize fitting() const;

private:
    void create();
    void relayout();
    void apply(const Move& m);
    void set_frame(double x, double y);
    void update_shape();
    void stop_slide();
    void paint(cairo_t* cr, double w, double h) const;
    void stop_fade();
    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean on_fade_tick(gpointer self);
    void start_pulse_ticks();
    void stop_pulse_ticks();
    static gboolean on_pulse_tick(gpointer self);
    static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self);
    static gboolean on_slide_tick(gpointer self);

    Sense sense_;
    Jump jump_;
    GtkWidget* window_ = nullptr;
    std::optional<Entry> entry_;
    Look look_{};
    Layout layout_{};
    LayoutPtr label_;
    LayoutPtr status_;
    LayoutPtr question_;   // null when the entry asks nothing
    LayoutPtr glyph_;
    Placement place_;
    double shaped_w_ = 0, shaped_h_ = 0;
    guint slide_ = 0;
    guint fade_ = 0;
    gint64 fade_start_ = 0;
    cairo_surface_t* old_ = nullptr;   // the previous entry as it was drawn, while fading
    // With a compositor the window has an alpha channel, and the corners outside
    // the rounded shape show the shadow and the pulsing glow; without one the
    // window is shaped to the pill and they have nowhere to fall.
    bool composited_ = false;
    gint64 pulse_start_ = 0;
    guint pulse_ = 0;
    gint64 slide_start_ = 0;
    double slide_from_y_ = 0;
};

}  // namespace qm::pill
