/*
 * Turns an attention entry into the pill's look, geometry and animation values. look_for picks
 * accent, glyph and status by kind, and drawn_text strips direction controls before the text is
 * measured. layout places the bar, badge and text column from the measured sizes. The timing
 * curves drive glow_at's pulse, and rounded_distance and shadow_reach feed paint_corners, which
 * touches only the window's corner squares.
 */
#include "companions/pill/view.hpp"

#include <algorithm>
#include <cmath>

namespace qm::pill {

Look look_for(const Entry& e) {
    // An unsent entry never shows a waiting count, whatever e.count holds.
    if (e.kind == "unsent") return {{0.94, 0.35, 0.33}, "↩", "· never sent"};
    auto waiting = [&](std::string one) {
        // With e.count 3 the status reads "· 3 waiting"; a count of 0 or 1 keeps the kind's own
        // words.
        return e.count >= 2 ? "· " + std::to_string(e.count) + " waiting" : std::move(one);
    };
    if (e.kind == "input") return {{0.91, 0.64, 0.23}, "⚠", waiting("· needs your input")};
    return {{0.29, 0.87, 0.50}, "✓", waiting("· finished")};
}

std::string drawn_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // In UTF-8: E2 80 AA-AE and E2 81 A6-A9.
        if (text[i] == '\xE2' && i + 2 < text.size()) {
            auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
                // Only these three-byte sequences are dropped; every other byte, valid or not, is
                // copied unchanged.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

Layout layout(TextSize label, TextSize status, std::optional<TextSize> question) {
    using namespace metric;
    double col_w = std::max(label.w, status.w);
    double col_h = label.h + col_spacing + status.h;
    if (question) {
        // With a question the column is never narrower than question_w, even under a short label.
        col_w = std::max(col_w, question_w);
        col_h += col_spacing + question_top + question->h;
    }
    // The badge and the text column are each centred vertically in the taller of the two.
    double row_h = std::max(badge, col_h);
    Layout l;
    // With a label 200 wide and a status 100 wide and no question: 8 + 15 + 34 + 12 + 200 + 22 =
    // 291.
    l.w = bar_w + pad_leading + badge + row_spacing + col_w + pad_trailing;
    l.h = pad_v + row_h + pad_v;
    l.bar = {0, 0, bar_w, l.h};
    double bx = bar_w + pad_leading;
    l.badge = {bx, pad_v + (row_h - badge) / 2, badge, badge};
    double cx = bx + badge + row_spacing;
    double cy = pad_v + (row_h - col_h) / 2;
    l.label = {cx, cy, label.w, label.h};
    l.status = {cx, cy + label.h + col_spacing, status.w, status.h};
    if (question) l.question = {cx, l.status.max_y() + col_spacing + question_top, question_w, question->h};
    return l;
}

namespace {
// A timing curve from (0, 0) through control points (x1, y1) (x2, y2) to (1, 1):
// solve x(s) = t for s, answer y(s).
double bezier_curve(double t, double x1, double y1, double x2, double y2) {
    t = std::clamp(t, 0.0, 1.0);
    auto bez = [](double s, double p1, double p2) {
        double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double lo = 0, hi = 1, s = t;
    // Forty halvings bring s within 2^-40 of the root; x(s) only rises when both control x values
    // lie in [0, 1].
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        (bez(s, x1, x2) < t ? lo : hi) = s;
    }
    return bez(s, y1, y2);
}
}  // namespace

double ease_out(double t) { return bezier_curve(t, 0, 0, 0.58, 1); }
double ease_in_out(double t) { return bezier_curve(t, 0.42, 0, 0.58, 1); }

Glow glow_at(double secs) {
    if (secs <= 0) return glow_rest;
    // At 1.0 s, leg is 1 and the fraction is about 0.43; the odd leg is reversed, so the glow is
    // heading back to rest.
    int leg = static_cast<int>(secs / pulse_leg_secs);
    // From 4.2 s on, after six legs, the glow holds at glow_pulsing.
    if (leg >= pulse_legs) return glow_pulsing;
    double k = ease_in_out(secs / pulse_leg_secs - leg);
    if (leg % 2) k = 1 - k;   // the way back
    return {glow_rest.alpha + (glow_pulsing.alpha - glow_rest.alpha) * k,
            glow_rest.radius + (glow_pulsing.radius - glow_rest.radius) * k};
}

double rounded_distance(double px, double py, const Rect& r, double radius) {
    // q measures how far the point lies beyond the inner box left after taking radius off each
    // side. Outside, the distance is hypot of its positive parts; inside, it is the larger
    // negative component.
    double qx = std::abs(px - r.mid_x()) - (r.width / 2 - radius);
    double qy = std::abs(py - r.mid_y()) - (r.height / 2 - radius);
    double out = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return out + std::min(std::max(qx, qy), 0.0) - radius;
}

double shadow_reach(double d, double radius) {
    // A blur radius spans about two standard deviations.
    double sigma = std::max(radius / 2, 0.5);
    // At d = 0 this gives 0.5, tending to 1 deep inside and to 0 far outside; for radius 18, sigma
    // is 9.
    return 0.5 * std::erfc(d / (sigma * std::sqrt(2.0)));
}

void paint_corners(uint32_t* pixels, int stride_px, int w, int h, Rgb accent, Glow glow) {
    const Rect shape{0, 0, static_cast<double>(w), static_cast<double>(h)};
    const Rect dropped{0, shadow_dy, static_cast<double>(w), static_cast<double>(h)};
    int r = static_cast<int>(std::ceil(metric::radius));
    auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    for (int y = 0; y < h; ++y) {
        // Only the top and bottom bands r pixels high are scanned, and within them only the
        // r-pixel columns at each side; all other pixels are left untouched.
        if (y >= r && y < h - r) continue;
        for (int x = 0; x < w; ++x) {
            if (x >= r && x < w - r) continue;
            double cx = x + 0.5, cy = y + 0.5;
            double d = rounded_distance(cx, cy, shape, metric::radius);
            if (d <= 0) continue;   // the pill's own pixels
            // The shadow is measured from the shape moved down by shadow_dy, so most of it falls
            // under the bottom corners.
            double s = shadow_alpha * shadow_reach(rounded_distance(cx, cy, dropped, metric::radius), shadow_radius);
            double g = glow.alpha * shadow_reach(d, glow.radius);
            // The glow is laid over the shadow: alpha is g + s(1 − g).
            double a = g + s * (1 - g);
            // The shadow is black, so the colour channels carry only the accent scaled by g, which
            // stays within alpha as premultiplied ARGB requires.
            pixels[y * stride_px + x] =
                byte(a) << 24 | byte(accent.r * g) << 16 | byte(accent.g * g) << 8 | byte(accent.b * g);
        }
    }
}

}  // namespace qm::pill
