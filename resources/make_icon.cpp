// Writes the application icon as an .icns file to every path given, so the
// bundle and the installer's source folder ship it without a binary file in
// the tree. The picture is a nine-patch quilt on a dark tile with a stitched
// border, drawn with cairo at each size; each size is stored as a PNG entry,
// which is what current icon readers expect in an .icns.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb hex(uint32_t v) { return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0}; }

constexpr Rgb tile = hex(0x1E1E2E);
constexpr Rgb stitch = hex(0xCDD6F4);
constexpr Rgb patches[9] = {hex(0x89B4FA), hex(0xFAB387), hex(0xCBA6F7), hex(0xA6E3A1), hex(0xF9E2AF),
                            hex(0x89B4FA), hex(0xCBA6F7), hex(0xF38BA8), hex(0xA6E3A1)};

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void draw(cairo_t* cr, double s) {
    rounded(cr, 0, 0, s, s, 0.22 * s);
    cairo_set_source_rgb(cr, tile.r, tile.g, tile.b);
    cairo_fill(cr);

    const double margin = 0.17 * s;
    const double gap = 0.035 * s;
    const double cell = (s - 2 * margin - 2 * gap) / 3;
    for (int i = 0; i < 9; ++i) {
        double x = margin + (i % 3) * (cell + gap);
        double y = margin + (i / 3) * (cell + gap);
        const Rgb& c = patches[i];
        rounded(cr, x, y, cell, cell, 0.035 * s);
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        cairo_fill(cr);
    }
    // The centre patch is cut in two triangles, the quilter's half-square.
    double x = margin + cell + gap;
    double y = x;
    cairo_save(cr);
    rounded(cr, x, y, cell, cell, 0.035 * s);
    cairo_clip(cr);
    cairo_move_to(cr, x + cell, y);
    cairo_line_to(cr, x + cell, y + cell);
    cairo_line_to(cr, x, y + cell);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, patches[1].r, patches[1].g, patches[1].b);
    cairo_fill(cr);
    cairo_restore(cr);

    const double inset = 0.095 * s;
    rounded(cr, inset, inset, s - 2 * inset, s - 2 * inset, 0.13 * s);
    const double dash[] = {0.03 * s, 0.02 * s};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, std::max(1.0, 0.012 * s));
    cairo_set_source_rgba(cr, stitch.r, stitch.g, stitch.b, 0.55);
    cairo_stroke(cr);
}

cairo_status_t append(void* out, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

bool png(int size, std::string& out) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    draw(cr, size);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png_stream(surface, append, &out) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

void be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qm_make_icon OUTPUT.icns...\n");
        return 2;
    }
    // The PNG entry types of the sizes written: 128, 256 and 512 pixels.
    struct Entry {
        const char* type;
        int size;
    };
    constexpr Entry entries[] = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
    std::string body;
    for (const auto& e : entries) {
        std::string data;
        if (!png(e.size, data)) {
            std::fprintf(stderr, "qm_make_icon: cannot encode the %d-pixel image\n", e.size);
            return 1;
        }
        body.append(e.type, 4);
        be32(body, static_cast<uint32_t>(data.size() + 8));
        body += data;
    }
    std::string icns = "icns";
    be32(icns, static_cast<uint32_t>(body.size() + 8));
    icns += body;

    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f.write(icns.data(), static_cast<std::streamsize>(icns.size())) || !f.flush()) {
            std::fprintf(stderr, "qm_make_icon: cannot write %s\n", argv[i]);
            return 1;
        }
    }
    // Leaves nothing for a leak checker to report in a sanitizer build.
    cairo_debug_reset_static_data();
    return 0;
}
