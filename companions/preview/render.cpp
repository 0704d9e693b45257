#include "companions/preview/render.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <poppler.h>

#include "companions/preview/geometry.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::preview {

namespace {

int refuse(const char* why) {
    std::fprintf(stderr, "%s\n", why ? why : "unknown error");
    return 1;
}

int refuse(GError* err) {
    int r = refuse(err ? err->message : nullptr);
    if (err) g_error_free(err);
    return r;
}

int send(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        int r = refuse(cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return r;
    }
    RenderHeader h{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                   int32_t(cairo_image_surface_get_format(surface))};
    const auto* data = reinterpret_cast<const char*>(cairo_image_surface_get_data(surface));
    int stride = cairo_image_surface_get_stride(surface);
    int e = files::write_all(1, {reinterpret_cast<const char*>(&h), sizeof h});
    for (int y = 0; !e && y < h.height; ++y) e = files::write_all(1, {data + size_t(y) * stride, size_t(h.width) * 4});
    cairo_surface_destroy(surface);
    return e ? refuse(g_strerror(e)) : 0;
}

// The pixbuf as a cairo image: GDK's own conversion asks the display for a
// matching surface, and this process has no display.
cairo_surface_t* surface_of(GdkPixbuf* pixbuf) {
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf), in_stride = gdk_pixbuf_get_rowstride(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    cairo_surface_t* surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return surface;
    cairo_surface_flush(surface);
    const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
    unsigned char* out = cairo_image_surface_get_data(surface);
    int out_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = in + size_t(y) * in_stride + size_t(x) * channels;
            uint32_t a = alpha ? p[3] : 255;
            auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };  // cairo's alpha is premultiplied
            uint32_t v = a << 24 | mul(p[0]) << 16 | mul(p[1]) << 8 | mul(p[2]);
            std::memcpy(out + size_t(y) * out_stride + size_t(x) * 4, &v, 4);
        }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The scale that fits w x h inside the box, keeping the proportions.
double fit(double w, double h, double box_w, double box_h) {
    if (w <= 0 || h <= 0) return 0;
    return std::min(box_w / w, box_h / h);
}

struct Sizing {
    int box_w, box_h;
    std::string refused;
};

// Told the picture's size before its pixels: past the cap it is refused, and
// a size of 0 stops the loaders that decode as they go (PNG's) before they
// take memory for it; else it is decoded at the size it is shown. The
// orientation tag is not known yet, so the size is the one that fills the
// box the way round it shows most (never more pixels than the box holds);
// the picture is fitted again once upright.
void on_size(GdkPixbufLoader* loader, int w, int h, gpointer data) {
    auto& s = *static_cast<Sizing*>(data);
    double k = std::max(fit(w, h, s.box_w, s.box_h), fit(h, w, s.box_w, s.box_h));
    int64_t asked_w = std::max<int64_t>(1, int64_t(w * k + 0.5)), asked_h = std::max<int64_t>(1, int64_t(h * k + 0.5));
    // A drawing is drawn at the size asked of it; other loaders may decode
    // at the file's own size first.
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    bool drawn = format && gdk_pixbuf_format_is_scalable(format);
    if (auto why = drawn ? over_pixel_cap(asked_w, asked_h) : over_pixel_cap(w, h)) {
        s.refused = *why;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    gdk_pixbuf_loader_set_size(loader, int(asked_w), int(asked_h));
}

// The upright picture fitted inside the box, proportions kept.
GdkPixbuf* fitted(GdkPixbuf* upright, int box_w, int box_h) {
    int w = gdk_pixbuf_get_width(upright), h = gdk_pixbuf_get_height(upright);
    if (w <= box_w && h <= box_h) return upright;
    double k = fit(w, h, box_w, box_h);
    int fw = std::clamp(int(w * k + 0.5), 1, box_w), fh = std::clamp(int(h * k + 0.5), 1, box_h);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(upright, fw, fh, GDK_INTERP_BILINEAR);
    g_object_unref(upright);
    return scaled;
}

int render_image(int box_w, int box_h) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    Sizing sizing{box_w, box_h, {}};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &sizing);
    GError* err = nullptr;
    std::string buf(64 * 1024, '\0');
    bool fed = true;
    for (;;) {
        ssize_t n = ::read(0, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(g_strerror(errno));
        if (n == 0) break;
        fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(buf.data()), size_t(n), &err);
        if (!sizing.refused.empty()) return refuse(sizing.refused.c_str());
        if (!fed) return refuse(err);
    }
    bool closed = gdk_pixbuf_loader_close(loader, &err);
    if (!sizing.refused.empty()) return refuse(sizing.refused.c_str());
    GdkPixbuf* loaded = closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!loaded) return err ? refuse(err) : refuse("the picture has no pixels");
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(loaded);
    g_object_unref(loader);
    upright = upright ? fitted(upright, box_w, box_h) : nullptr;
    if (!upright) return refuse("the picture could not be turned upright and fitted");
    cairo_surface_t* surface = surface_of(upright);
    g_object_unref(upright);
    return send(surface);
}

// The first page, at the size it is shown, on white paper.
int render_pdf(int box_w, int box_h) {
    GError* err = nullptr;
    PopplerDocument* doc = poppler_document_new_from_fd(0, nullptr, &err);
    if (!doc) return refuse(err);
    if (poppler_document_get_n_pages(doc) < 1) return refuse("the document has no pages");
    PopplerPage* page = poppler_document_get_page(doc, 0);
    if (!page) return refuse("the document has no pages");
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
    return send(surface);
}

}  // namespace

int render_main(int argc, char** argv) {
    // Ends with the preview, which alone keeps the time limit; the CPU limit
    // holds even so.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return refuse("the preview has ended");
    struct rlimit cpu{render_seconds + 1, render_seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves terabytes for its shadow: no limit could hold.
    struct rlimit as{render_memory, render_memory};
    ::setrlimit(RLIMIT_AS, &as);
#endif
    if (argc != 5) return refuse("usage: --render image|pdf WIDTH HEIGHT");
    std::string kind = argv[2];
    auto w = parse_int<int>(argv[3]), h = parse_int<int>(argv[4]);
    if (!w || !h || *w < 1 || *h < 1 || int64_t(*w) * *h > max_decode_pixels) return refuse("no size to render at");
    if (kind == "image") return render_image(*w, *h);
    if (kind == "pdf") return render_pdf(*w, *h);
    return refuse("nothing to render");
}

}  // namespace qm::preview
