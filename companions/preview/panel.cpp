#include "companions/preview/panel.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <poppler.h>

#include "core/base/files.hpp"

// Xlib last: its macros (Status, Bool, None) must not reach the headers above.
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace qm::preview {

namespace {

::Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// One line per file that cannot be shown; the overlay carries on.
void log_failure(const std::string& path, const char* what, const char* why) {
    std::fprintf(stderr, "QuiltmarkPreview: cannot show %s (%s): %s\n", path.c_str(), what, why ? why : "unknown error");
}

void set_picture(PreviewPanel& panel, cairo_surface_t* surface) {
    if (!panel.picture && !surface) return;  // a hidden panel is hidden again on every poll
    if (panel.picture) cairo_surface_destroy(panel.picture);
    panel.picture = surface;
    if (panel.host) gtk_widget_queue_draw(panel.host);
}

// The scale that fits w x h inside the box, keeping the proportions.
double fit(double w, double h, double box_w, double box_h) {
    if (w <= 0 || h <= 0) return 0;
    return std::min(box_w / w, box_h / h);
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto& panel = *static_cast<PreviewPanel*>(data);
    double box_w = gtk_widget_get_allocated_width(widget), box_h = gtk_widget_get_allocated_height(widget);
    cairo_set_source_rgb(cr, base_rgb[0], base_rgb[1], base_rgb[2]);
    cairo_paint(cr);
    if (!panel.picture) return TRUE;
    double w = cairo_image_surface_get_width(panel.picture), h = cairo_image_surface_get_height(panel.picture);
    double s = fit(w, h, box_w, box_h);
    if (s <= 0) return TRUE;
    cairo_translate(cr, (box_w - w * s) / 2, (box_h - h * s) / 2);
    cairo_scale(cr, s, s);
    cairo_set_source_surface(cr, panel.picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    return TRUE;
}

void create(PreviewPanel& panel) {
    panel.panel = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_decorated(GTK_WINDOW(panel.panel), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(panel.panel), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(panel.panel), FALSE);
    panel.host = gtk_drawing_area_new();
    g_signal_connect(panel.host, "draw", G_CALLBACK(draw), &panel);
    gtk_container_add(GTK_CONTAINER(panel.panel), panel.host);
    gtk_widget_realize(panel.panel);
    GdkWindow* gw = gtk_widget_get_window(panel.panel);
    // Pop-ups get no WM_CLASS of their own; this one makes the panel findable.
    XClassHint hint{const_cast<char*>(panel_class), const_cast<char*>(panel_class)};
    XSetClassHint(xdisplay(), gdk_x11_window_get_xid(gw), &hint);
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(panel.panel, nothing);
    cairo_region_destroy(nothing);
}

void stop_player(PreviewPanel& panel) {
    if (!panel.player) return;
    gst_element_set_state(panel.player, GST_STATE_NULL);
    if (panel.player_watch) g_source_remove(panel.player_watch);
    panel.player_watch = 0;
    gst_object_unref(panel.player);
    panel.player = nullptr;
}

gboolean on_player_message(GstBus*, GstMessage* msg, gpointer data) {
    auto& panel = *static_cast<PreviewPanel*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ELEMENT: {
        // The sink posts every frame as a pixbuf, on this (the main) thread.
        const GstStructure* s = gst_message_get_structure(msg);
        if (!s || (!gst_structure_has_name(s, "pixbuf") && !gst_structure_has_name(s, "preroll-pixbuf"))) break;
        GdkPixbuf* frame = nullptr;
        gst_structure_get(s, "pixbuf", GDK_TYPE_PIXBUF, &frame, nullptr);
        if (!frame) break;
        set_picture(panel, gdk_cairo_surface_create_from_pixbuf(frame, 1, nullptr));
        g_object_unref(frame);
        break;
    }
    case GST_MESSAGE_EOS:
        // Loop: back to the start, still playing.
        gst_element_seek_simple(panel.player, GST_FORMAT_TIME,
                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
        break;
    case GST_MESSAGE_ERROR: {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        gchar* uri = nullptr;
        g_object_get(panel.player, "current-uri", &uri, nullptr);
        gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
        log_failure(path ? path : "", "video", err ? err->message : nullptr);
        g_free(path);
        g_free(uri);
        if (err) g_error_free(err);
        // The panel keeps its last frame (or the base colour); the watch
        // goes with the player.
        gst_element_set_state(panel.player, GST_STATE_NULL);
        gst_object_unref(panel.player);
        panel.player = nullptr;
        panel.player_watch = 0;
        return G_SOURCE_REMOVE;
    }
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

// playbin's flags: video only, so no audio device is opened (the preview is
// silent anyway) and no subtitles are drawn over the picture.
constexpr guint play_video_only = 1u << 0;

// A file URI for the path, a relative one taken against our folder.
gchar* file_uri(const std::string& path, GError** err) {
    gchar* abs = g_canonicalize_filename(path.c_str(), nullptr);
    gchar* uri = g_filename_to_uri(abs, nullptr, err);
    g_free(abs);
    return uri;
}

void start_video(PreviewPanel& panel, const std::string& path) {
    gchar* uri = file_uri(path, nullptr);
    GstElement* player = gst_element_factory_make("playbin", nullptr);
    GstElement* sink = gst_element_factory_make("gdkpixbufsink", nullptr);
    if (!uri || !player || !sink) {
        log_failure(path, "video", !uri ? "the path is not a file name" : "GStreamer's playbin or gdkpixbufsink is missing");
        g_free(uri);
        if (player) gst_object_unref(player);
        if (sink) gst_object_unref(sink);
        return;
    }
    g_object_set(player, "uri", uri, "video-sink", sink, "mute", TRUE, "flags", play_video_only, nullptr);
    g_free(uri);
    panel.player = player;
    GstBus* bus = gst_element_get_bus(player);
    panel.player_watch = gst_bus_add_watch(bus, on_player_message, &panel);
    gst_object_unref(bus);
    gst_element_set_state(player, GST_STATE_PLAYING);
}

// The first page, rendered at the size it is shown, on white paper.
cairo_surface_t* load_pdf(const std::string& path, int box_w, int box_h) {
    GError* err = nullptr;
    gchar* uri = file_uri(path, &err);
    PopplerDocument* doc = uri ? poppler_document_new_from_file(uri, nullptr, &err) : nullptr;
    g_free(uri);
    PopplerPage* page = doc && poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr;
    if (!page) {
        log_failure(path, "PDF", err ? err->message : "the document has no pages");
        if (err) g_error_free(err);
        if (doc) g_object_unref(doc);
        return nullptr;
    }
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    double s = fit(w, h, box_w, box_h);
    int sw = std::max(1, int(w * s + 0.5)), sh = std::max(1, int(h * s + 0.5));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sw, sh);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, s, s);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    g_object_unref(page);
    g_object_unref(doc);
    return surface;
}

// Asked for at the shown size. Some loaders (JPEG's) decode straight at that
// size; others (PNG's) decode the whole picture first, so its size is read
// from the header and an oversized one refused before any pixel is decoded.
cairo_surface_t* load_image(const std::string& path, int box_w, int box_h) {
    // A header that does not read fails the load below, with the loader's reason.
    int w = 0, h = 0;
    if (gdk_pixbuf_get_file_info(path.c_str(), &w, &h) && int64_t(w) * int64_t(h) > max_image_pixels) {
        std::string why = std::to_string(w) + " x " + std::to_string(h) + " pixels is more than the " +
                          std::to_string(max_image_pixels / 1'000'000) + " million decoded at most";
        log_failure(path, "image", why.c_str());
        return nullptr;
    }
    GError* err = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file_at_scale(path.c_str(), box_w, box_h, TRUE, &err);
    if (!loaded) {
        log_failure(path, "image", err ? err->message : nullptr);
        if (err) g_error_free(err);
        return nullptr;
    }
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(loaded);
    g_object_unref(loaded);
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(upright, 1, nullptr);
    g_object_unref(upright);
    return surface;
}

}  // namespace

x11::Rect terminal_rect() {
    auto w = x11::largest(x11::terminal_windows(xdisplay()));
    return w ? w->frame : x11::Rect{};
}

void hide(PreviewPanel& panel) {
    stop_player(panel);
    set_picture(panel, nullptr);
    if (panel.panel && gtk_widget_get_visible(panel.panel)) gtk_widget_hide(panel.panel);
}

void show(PreviewPanel& panel, const Placement& p, TermSize term) {
    // Only a regular file: opening a FIFO would block the poll for good, and
    // a folder or a device has nothing to show.
    if (p.path.empty() || !files::is_file(p.path)) return hide(panel);
    auto window = x11::largest(x11::terminal_windows(xdisplay()));
    auto rect = panel_rect(p, term, window ? std::optional(window->frame) : std::nullopt, x11::screens(xdisplay()));
    if (!rect || rect->width < 1 || rect->height < 1) return hide(panel);

    if (!panel.panel) create(panel);
    const DecodeSize decoded = decode_size(rect->width, rect->height);
    stop_player(panel);
    set_picture(panel, nullptr);
    switch (media_of(p.path)) {
    case Media::video:
        start_video(panel, p.path);
        break;
    case Media::pdf:
        set_picture(panel, load_pdf(p.path, decoded.width, decoded.height));
        break;
    case Media::image:
        if (cairo_surface_t* image = load_image(p.path, decoded.width, decoded.height))
            set_picture(panel, image);
        else
            return hide(panel);
        break;
    }

    GtkWindow* win = GTK_WINDOW(panel.panel);
    gtk_window_resize(win, rect->width, rect->height);
    gtk_window_move(win, rect->x, rect->y);
    gtk_widget_show_all(panel.panel);
    // GTK applies a pop-up's geometry on its next layout pass; the server
    // gets it now, so the panel never shows at its old place.
    GdkWindow* gw = gtk_widget_get_window(panel.panel);
    gdk_window_move_resize(gw, rect->x, rect->y, rect->width, rect->height);
    gdk_window_raise(gw);
}

}  // namespace qm::preview
