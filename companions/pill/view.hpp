#pragma once
// The pill's look: accent, glyph and status by kind, and the layout of the
// accent bar, the glyph badge and the text column, sized from the measured
// text. Points are pixels.
#include <optional>
#include <string>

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

namespace metric {
inline constexpr double bar_w = 8;
inline constexpr double pad_leading = 15, pad_trailing = 22, pad_v = 14;
inline constexpr double row_spacing = 12;
inline constexpr double badge = 34;
inline constexpr double col_spacing = 1;
inline constexpr double question_w = 430, question_top = 4;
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

}  // namespace qm::pill
