/*
 * Works out where the file preview is drawn and how much of a picture is decoded. The terminal's
 * cell grid comes from tmux's client size, parsed strictly. cell_frame turns a run of cells into a
 * rectangle in y-up points. panel_rect flips that back, clips it to the terminal window and to the
 * bounds of all screens, and converts it to pixels. Further helpers cap decode sizes and pick a
 * file's media kind, by content first and by extension second.
 */
#include "companions/preview/geometry.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <gio/gio.h>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::preview {

namespace {

x11::Rect intersect(const x11::Rect& a, const x11::Rect& b) {
    double x0 = std::max(a.min_x(), b.min_x()), y0 = std::max(a.min_y(), b.min_y());
    double x1 = std::min(a.max_x(), b.max_x()), y1 = std::min(a.max_y(), b.max_y());
    // Negated comparisons also reject NaN edges; disjoint or merely touching rectangles give an
    // empty Rect.
    if (!(x1 > x0) || !(y1 > y0)) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

x11::Rect bounds(const x11::Rect& a, const x11::Rect& b) {
    double x0 = std::min(a.min_x(), b.min_x()), y0 = std::min(a.min_y(), b.min_y());
    double x1 = std::max(a.max_x(), b.max_x()), y1 = std::max(a.max_y(), b.max_y());
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

TermSize parse_term_size(std::string_view out, TermSize last) {
    // Invalid UTF-8, or anything other than exactly two positive whole numbers, keeps the previous
    // size.
    if (!is_valid_utf8(out)) return last;
    std::vector<int64_t> numbers;
    for (std::string_view piece : words(out, " ")) {
        piece = trim(piece, "\n");
        if (piece.empty()) continue;
        // Pieces that are not numbers are skipped, but the count check below still requires
        // exactly two numbers overall.
        if (auto n = parse_int<int64_t>(piece)) numbers.push_back(*n);
    }
    if (numbers.size() != 2 || numbers[0] < 1 || numbers[1] < 1) return last;
    return {numbers[0], numbers[1]};
}

TermSize query_term_size(TermSize last) {
    auto out = proc::run(tmux::tmux_cmd({"display", "-p", client_size_format}));
    if (!out) return last;
    // The exit status says nothing more than the answer does.
    return parse_term_size(out->out, last);
}

x11::Rect cell_frame(const Placement& p, TermSize term, const x11::Rect& w, double flip_height) {
    double cell_w = w.width / double(term.cols);
    // Chrome is the height the cells leave when they are twice as tall as wide. A 1352 × 900
    // window over 338 × 52 cells gives cell_w 4 and cells filling 416, so chrome is 484 and cell_h
    // is 8. If the window is shorter than that, chrome is 0 and the cells are squashed to fit.
    double chrome = std::max(0.0, w.height - 2 * cell_w * double(term.rows));
    double cell_h = (w.height - chrome) / double(term.rows);
    double width = cell_w * double(p.cols);
    double height = cell_h * double(p.rows);
    double x = w.min_x() + cell_w * double(p.col);
    // Rows count down from the window's top, below the chrome; subtracting from flip_height, then
    // the height, gives the bottom edge in y-up points.
    double y = flip_height - (chrome + w.min_y() + cell_h * double(p.row)) - height;
    return {x, y, width, height};
}

std::optional<x11::PixelRect> panel_rect(const Placement& p, TermSize term, const std::optional<x11::Rect>& window,
                                         const std::vector<x11::Screen>& screens) {
    if (p.cols < 1 || p.rows < 1 || term.cols < 1 || term.rows < 1 || p.path.empty() || !window)
        return std::nullopt;
    double h = x11::flip_height(screens);
    // The window's centre picks the screen in points; both sides flipped back
    // to pixels, that is the screen whose frame holds the centre.
    x11::Point centre{window->mid_x(), window->mid_y()};
    // This only checks that some screen exists; the rectangle is clipped below to every screen's
    // bounds, not to this screen alone.
    if (!x11::screen_at(screens, centre) && !x11::main_screen(screens)) return std::nullopt;
    // Cells past the terminal's edge do not exist, and nothing off the screens
    // can be seen: the panel (and what is decoded for it) stops at both.
    x11::Rect r = intersect(x11::flip(cell_frame(p, term, *window, h), h), *window);
    x11::Rect all = screens.front().frame;
    // The union is a bounding box, so gaps between screens of different sizes count as visible.
    for (const auto& s : screens) all = bounds(all, s.frame);
    r = intersect(r, all);
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    return x11::to_pixels(r);
}

DecodeSize decode_size(int width, int height) {
    // Negative sides count as 0, and the product is taken in double so large panels cannot
    // overflow int.
    double pixels = double(std::max(width, 0)) * double(std::max(height, 0));
    if (pixels <= double(max_decode_pixels)) return {std::max(width, 0), std::max(height, 0)};
    // Scaling both sides by a square root keeps the proportions: a 15360 × 8640 panel is four
    // times the cap, so s is 0.5 and it decodes at 7680 × 4320.
    double s = std::sqrt(double(max_decode_pixels) / pixels);
    return {std::max(1, int(width * s)), std::max(1, int(height * s))};
}

std::optional<std::string> over_pixel_cap(int64_t width, int64_t height) {
    // Dividing instead of multiplying avoids int64 overflow. 8000 × 8000 is exactly 64 million and
    // passes, while 8001 × 8000 is refused. Non-positive sizes pass with no reason given.
    if (width <= 0 || height <= 0 || width <= max_image_pixels / height) return std::nullopt;
    return std::to_string(width) + " x " + std::to_string(height) + " pixels is more than the " +
           std::to_string(max_image_pixels / 1'000'000) + " million decoded at most";
}

namespace {

std::optional<Media> media_by_content(std::string_view head) {
    if (head.empty()) return std::nullopt;
    // The guess uses the bytes alone, with no file name, so a misleading name cannot sway it.
    gchar* type = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string m = mime ? mime : "";
    g_free(mime);
    g_free(type);
    if (m.starts_with("video/")) return Media::video;
    if (m == "application/pdf") return Media::pdf;
    if (m.starts_with("image/")) return Media::image;
    return std::nullopt;
}

}  // namespace

Media media_of(std::string_view path, std::string_view head) {
    if (auto m = media_by_content(head)) return *m;
    std::string_view name = files::base_name(path);
    size_t dot = name.rfind('.');
    std::string ext;
    // A name whose only dot comes first, such as ".mp4", has no extension.
    if (dot != std::string_view::npos && dot > 0)
        for (char c : name.substr(dot + 1)) ext += char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* v : {"mp4", "mov", "m4v", "webm", "mkv", "avi"})
        if (ext == v) return Media::video;
    if (ext == "pdf") return Media::pdf;
    // Anything unrecognised, including a file with no extension, is treated as an image.
    return Media::image;
}

}  // namespace qm::preview
