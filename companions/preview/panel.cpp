#include "companions/preview/panel.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gio/gio.h>

#include "companions/preview/render.hpp"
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

// Maps the panel over `rect`, raised.
void place(PreviewPanel& panel, const x11::PixelRect& rect) {
    GtkWindow* win = GTK_WINDOW(panel.panel);
    gtk_window_resize(win, rect.width, rect.height);
    gtk_window_move(win, rect.x, rect.y);
    gtk_widget_show_all(panel.panel);
    // GTK applies a pop-up's geometry on its next layout pass; the server
    // gets it now, so the panel never shows at its old place.
    GdkWindow* gw = gtk_widget_get_window(panel.panel);
    gdk_window_move_resize(gw, rect.x, rect.y, rect.width, rect.height);
    gdk_window_raise(gw);
}

void unmap(PreviewPanel& panel) {
    if (panel.panel && gtk_widget_get_visible(panel.panel)) gtk_widget_hide(panel.panel);
}

// ---- Video, played in this process by GStreamer from the opened file.

// `from_watch` when called from the bus watch, which goes on its own.
void stop_player(PreviewPanel& panel, bool from_watch = false) {
    if (!panel.player) return;
    gst_element_set_state(panel.player, GST_STATE_NULL);
    if (panel.player_watch && !from_watch) g_source_remove(panel.player_watch);
    panel.player_watch = 0;
    gst_object_unref(panel.player);
    panel.player = nullptr;
    if (panel.player_fd >= 0) ::close(panel.player_fd);
    panel.player_fd = -1;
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
        log_failure(panel.player_path, "video", err ? err->message : nullptr);
        if (err) g_error_free(err);
        // The panel keeps its last frame (or the base colour); the watch
        // goes with the player.
        stop_player(panel, true);
        return G_SOURCE_REMOVE;
    }
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

// A decoder's input format (the size the container or parser states), before
// the decoder sees a byte, and its output format, before it takes memory for
// a frame: frames past the pixel cap are refused with an error (the player
// stops on it). The output is held here until then, so the decoder never
// makes a frame; the input is dropped instead, as holding it there held up
// the main loop as well. A decoder given no format decodes nothing.
GstPadProbeReturn on_frame_caps(GstPad* pad, GstPadProbeInfo* info, gpointer hold) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_PASS;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int w = 0, h = 0;
    if (!s || !gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h))
        return GST_PAD_PROBE_PASS;
    auto why = over_pixel_cap(w, h);
    if (!why) return GST_PAD_PROBE_PASS;
    GstElement* decoder = gst_pad_get_parent_element(pad);
    if (!decoder) return GST_PAD_PROBE_DROP;
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, why->c_str());
    gst_element_post_message(decoder, gst_message_new_error(GST_OBJECT(decoder), err, nullptr));
    g_error_free(err);
    gst_object_unref(decoder);
    return hold ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;  // OK blocks, until stopping the player flushes the pad
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (!klass || !std::strstr(klass, "Decoder")) return;
    // The input's size too: a decoder may make a whole frame before it
    // states its output.
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_frame_caps, nullptr, nullptr);
        gst_object_unref(sink);
    }
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          on_frame_caps, GINT_TO_POINTER(1), nullptr);
        gst_object_unref(src);
    }
}

// The frames' sink: frames scaled (proportions kept) to fit the decode size,
// so each one handed to this thread is no larger than what is shown.
GstElement* frame_sink(DecodeSize size) {
    GstElement* fit = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("gdkpixbufsink", nullptr);
    if (!fit || !sink) {
        if (fit) gst_object_unref(fit);
        if (sink) gst_object_unref(sink);
        return nullptr;
    }
    // A range needs two ends apart.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", GST_TYPE_INT_RANGE, 1, std::max(2, size.width),
                                        "height", GST_TYPE_INT_RANGE, 1, std::max(2, size.height),
                                        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(fit, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), fit, sink, nullptr);
    gst_element_link(fit, sink);
    GstPad* pad = gst_element_get_static_pad(fit, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
    gst_object_unref(pad);
    return bin;
}

// playbin's flags: video only, so no audio device is opened (the preview is
// silent anyway) and no subtitles are drawn over the picture.
constexpr guint play_video_only = 1u << 0;

void start_video(PreviewPanel& panel, const std::string& path, files::Fd fd, DecodeSize size) {
    GstElement* player = gst_element_factory_make("playbin", nullptr);
    GstElement* sink = frame_sink(size);
    if (!player || !sink) {
        log_failure(path, "video", "GStreamer's playbin, capsfilter or gdkpixbufsink is missing");
        if (player) gst_object_unref(player);
        if (sink) gst_object_unref(sink);
        return;
    }
    // Played from the descriptor already open, never from the path again.
    std::string uri = "fd://" + std::to_string(fd.fd);
    g_object_set(player, "uri", uri.c_str(), "video-sink", sink, "mute", TRUE, "flags", play_video_only, nullptr);
    g_signal_connect(player, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
    panel.player = player;
    panel.player_fd = fd.release();
    panel.player_path = path;
    GstBus* bus = gst_element_get_bus(player);
    panel.player_watch = gst_bus_add_watch(bus, on_player_message, &panel);
    gst_object_unref(bus);
    gst_element_set_state(player, GST_STATE_PLAYING);
}

// ---- Images and PDF pages, decoded by a child (render.hpp).

}  // namespace

struct Render {
    PreviewPanel* panel = nullptr;  // none once given up
    GSubprocess* child = nullptr;
    GCancellable* cancel = nullptr;
    guint timeout = 0;
    bool timed_out = false;
    Media kind = Media::image;
    std::string path;
    x11::PixelRect rect;
    DecodeSize size;
};

namespace {

const char* what_of(Media kind) { return kind == Media::pdf ? "PDF" : "image"; }

// Given up: the child is ended and its answer, when it comes, dropped.
void cancel_render(PreviewPanel& panel) {
    Render* r = panel.render;
    if (!r) return;
    panel.render = nullptr;
    r->panel = nullptr;
    if (r->timeout) g_source_remove(r->timeout);
    r->timeout = 0;
    g_cancellable_cancel(r->cancel);
    g_subprocess_force_exit(r->child);
}

gboolean on_render_timeout(gpointer data) {
    auto* r = static_cast<Render*>(data);
    r->timeout = 0;
    r->timed_out = true;
    g_subprocess_force_exit(r->child);
    return G_SOURCE_REMOVE;
}

// The child's pixels as a surface, when they are what was asked for.
cairo_surface_t* picture_of(GBytes* out, DecodeSize size) {
    gsize n = 0;
    const auto* bytes = out ? static_cast<const unsigned char*>(g_bytes_get_data(out, &n)) : nullptr;
    RenderHeader h;
    if (!bytes || n < sizeof h) return nullptr;
    std::memcpy(&h, bytes, sizeof h);
    if (h.width < 1 || h.height < 1 || h.width > size.width || h.height > size.height ||
        (h.format != CAIRO_FORMAT_ARGB32 && h.format != CAIRO_FORMAT_RGB24) ||
        n != sizeof h + size_t(h.width) * size_t(h.height) * 4)
        return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(cairo_format_t(h.format), h.width, h.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    size_t row = size_t(h.width) * 4;
    for (int y = 0; y < h.height; ++y) std::memcpy(data + size_t(y) * stride, bytes + sizeof h + y * row, row);
    cairo_surface_mark_dirty(surface);
    return surface;
}

// Why the child gave no picture: its last line on standard error, else how
// it ended.
std::string render_failure(const Render& r, GBytes* err) {
    if (r.timed_out) return "not rendered within " + std::to_string(render_seconds) + " seconds";
    if (g_subprocess_get_if_signaled(r.child))
        return "rendering ended by signal " + std::to_string(g_subprocess_get_term_sig(r.child));
    gsize n = 0;
    const char* text = err ? static_cast<const char*>(g_bytes_get_data(err, &n)) : nullptr;
    std::string_view all(text ? text : "", n);
    while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
    std::string_view last = all.substr(all.rfind('\n') == std::string_view::npos ? 0 : all.rfind('\n') + 1);
    if (last.empty()) return "rendering gave no picture";
    return std::string(last.substr(0, 300));
}

// What shows when no picture comes: an image that does not load hides the
// panel; a PDF page shows the base colour, as the file was meant to show.
void show_failed(PreviewPanel& panel, Media kind, const x11::PixelRect& rect) {
    if (kind == Media::pdf)
        place(panel, rect);
    else
        hide(panel);
}

void on_rendered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Render*>(data);
    GBytes *out = nullptr, *err = nullptr;
    GError* error = nullptr;
    bool done = g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, &err, &error);
    if (r->panel) {
        PreviewPanel& panel = *r->panel;
        panel.render = nullptr;
        if (r->timeout) g_source_remove(r->timeout);
        bool exited_ok = done && g_subprocess_get_if_exited(r->child) && g_subprocess_get_exit_status(r->child) == 0;
        cairo_surface_t* picture = exited_ok ? picture_of(out, r->size) : nullptr;
        if (picture) {
            set_picture(panel, picture);
            place(panel, r->rect);
        } else {
            std::string why = done ? render_failure(*r, err) : std::string(error ? error->message : "no answer");
            log_failure(r->path, what_of(r->kind), why.c_str());
            show_failed(panel, r->kind, r->rect);
        }
    }
    if (out) g_bytes_unref(out);
    if (err) g_bytes_unref(err);
    if (error) g_error_free(error);
    g_object_unref(r->child);
    g_object_unref(r->cancel);
    delete r;
}

void start_render(PreviewPanel& panel, Media kind, const std::string& path, files::Fd fd, DecodeSize size,
                  const x11::PixelRect& rect) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_take_stdin_fd(launcher, fd.release());
    std::string w = std::to_string(size.width), h = std::to_string(size.height);
    // This very program, whatever its path has become since it started.
    const gchar* argv[] = {"/proc/self/exe", render_flag, kind == Media::pdf ? "pdf" : "image", w.c_str(), h.c_str(),
                           nullptr};
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &error);
    g_object_unref(launcher);
    if (!child) {
        log_failure(path, what_of(kind), error ? error->message : nullptr);
        if (error) g_error_free(error);
        return show_failed(panel, kind, rect);
    }
    auto* r = new Render{&panel, child, g_cancellable_new(), 0, false, kind, path, rect, size};
    r->timeout = g_timeout_add_seconds(render_seconds, on_render_timeout, r);
    panel.render = r;
    g_subprocess_communicate_async(child, nullptr, r->cancel, on_rendered, r);
}

}  // namespace

x11::Rect terminal_rect() {
    auto w = x11::largest(x11::terminal_windows(xdisplay()));
    return w ? w->frame : x11::Rect{};
}

void hide(PreviewPanel& panel) {
    cancel_render(panel);
    stop_player(panel);
    set_picture(panel, nullptr);
    unmap(panel);
}

void show(PreviewPanel& panel, const Placement& p, TermSize term) {
    // Opened once, and read only through this descriptor: a regular file (a
    // folder or a device has nothing to show, and waiting on a FIFO would
    // block the poll for good).
    files::Fd fd = p.path.empty() ? files::Fd{} : open_shown(p.path);
    if (!fd) return hide(panel);
    auto window = x11::largest(x11::terminal_windows(xdisplay()));
    auto rect = panel_rect(p, term, window ? std::optional(window->frame) : std::nullopt, x11::screens(xdisplay()));
    if (!rect || rect->width < 1 || rect->height < 1) return hide(panel);

    if (!panel.panel) create(panel);
    const DecodeSize decoded = decode_size(rect->width, rect->height);
    cancel_render(panel);
    stop_player(panel);
    set_picture(panel, nullptr);
    std::string head(head_size, '\0');
    ssize_t n = ::pread(fd.fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? size_t(n) : 0);
    Media kind = media_of(p.path, head);
    if (kind == Media::video) {
        start_video(panel, p.path, std::move(fd), decoded);
        return place(panel, *rect);
    }
    // The panel comes back with the picture.
    unmap(panel);
    start_render(panel, kind, p.path, std::move(fd), decoded, *rect);
}

}  // namespace qm::preview
