#pragma once
// The pill's look: accent, glyph and status by kind, and the layout of the
// accent bar, the glyph badge and the text column, sized from the measured
// text. Points are pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companions/pill/feed.hpp"
#include "companions/pill/place.hpp"

namespace qm::pill {

struct Rgb {
    double r, g, b;
    bool operator==(const Rgb&) const = default;
};

struct Look {
    Rgb accent;
    const char* glyph;
    std::string status;
};
Look look_for(const Entry& e);

// An agent's text as the pill draws it: the characters as they are, without
// the explicit direction controls (embeddings, overrides, isolates and their
// ends, U+202A-U+202E and U+2066-U+2069). An override would reverse the rest
// of the text, so a label could read as something it is not; right-to-left
// scripts still run right to left by their letters alone.
std::string drawn_text(std::string_view text);

namespace metric {
inline constexpr double bar_w = 8;
inline constexpr double pad_leading = 15, pad_trailing = 22, pad_v = 14;
inline constexpr double row_spacing = 12;
inline constexpr double badge = 34;
inline constexpr double col_spacing = 1;
inline constexpr double question_w = 430, question_top = 4;
inline constexpr double label_max_w = question_w;   // the label is one line, ellipsized past this
inline constexpr int question_lines = 3;
inline constexpr double radius = 15;
inline constexpr double border_w = 1;
inline constexpr double first_w = 360, first_h = 56;   // the panel before any content
// Text sizes and weights (Pango weights).
inline constexpr double glyph_size = 18, label_size = 22, status_size = 12, question_size = 12;
inline constexpr int glyph_weight = 700, label_weight = 600, status_weight = 500, question_weight = 400;
// Opacities.
inline constexpr double glyph_alpha = 0.80, status_alpha = 0.95, question_alpha = 0.90;
inline constexpr double tint_alpha = 0.16, border_alpha = 0.55;
}  // namespace metric

// The material behind the content (the system's regular blur material has no
// counterpart without a compositor: its dark appearance, flat) and the
// primary text colour over it.
inline constexpr Rgb material{0.157, 0.157, 0.173};
inline constexpr Rgb primary{1, 1, 1};
inline constexpr Rgb glyph_ink{0, 0, 0};

struct TextSize {
    double w = 0, h = 0;
};

struct Layout {
    double w = 0, h = 0;
    Rect bar, badge, label, status, question;   // question is empty when there is none
};
Layout layout(TextSize label, TextSize status, std::optional<TextSize> question);

// The ease-out timing curve, cubic Bézier (0, 0) (0.58, 1): progress at t in [0, 1].
double ease_out(double t);
// The ease-in-out curve, cubic Bézier (0.42, 0) (0.58, 1).
double ease_in_out(double t);

// The accent's glow around the pill: at rest, and while it pulses. A pulse
// (when the pill first shows and at every new entry) goes to the pulsing glow
// and back in legs of 0.7 s, six legs, then stays at the pulsing glow.
struct Glow {
    double alpha, radius;
    bool operator==(const Glow&) const = default;
};
inline constexpr Glow glow_rest{0.28, 12}, glow_pulsing{0.75, 30};
inline constexpr double pulse_leg_secs = 0.7;
inline constexpr int pulse_legs = 6;
Glow glow_at(double secs_since_pulse);

// The drop shadow under the pill.
inline constexpr double shadow_alpha = 0.45, shadow_radius = 18, shadow_dy = 8;

// Signed distance from a point to a rounded rectangle: negative inside.
double rounded_distance(double px, double py, const Rect& r, double radius);
// How much of a shadow of blur radius `radius` reaches a point `d` outside the
// shape's edge (a Gaussian edge: one half on the edge).
double shadow_reach(double d, double radius);

// The pixels outside the rounded shape but inside the w × h window (its four
// corners), premultiplied ARGB: the drop shadow with the glow over it. The
// shadows fall there only; the rest of them lies outside the window.
void paint_corners(uint32_t* pixels, int stride_px, int w, int h, Rgb accent, Glow glow);

}  // namespace qm::pill
