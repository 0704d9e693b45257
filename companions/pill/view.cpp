#include "companions/pill/view.hpp"

#include <algorithm>
#include <cmath>

namespace qm::pill {

Look look_for(const Entry& e) {
    if (e.kind == "unsent") return {{0.94, 0.35, 0.33}, "↩", "· never sent"};
    auto waiting = [&](std::string one) {
        return e.count >= 2 ? "· " + std::to_string(e.count) + " waiting" : std::move(one);
    };
    if (e.kind == "input") return {{0.91, 0.64, 0.23}, "⚠", waiting("· needs your input")};
    return {{0.29, 0.87, 0.50}, "✓", waiting("· finished")};
}

Layout layout(TextSize label, TextSize status, std::optional<TextSize> question) {
    using namespace metric;
    double col_w = std::max(label.w, status.w);
    double col_h = label.h + col_spacing + status.h;
    if (question) {
        col_w = std::max(col_w, question_w);
        col_h += col_spacing + question_top + question->h;
    }
    double row_h = std::max(badge, col_h);
    Layout l;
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

double ease_out(double t) {
    t = std::clamp(t, 0.0, 1.0);
    // x(s) = 3(1-s)s^2 * 0.58 ... with P1 = (0, 0), P2 = (0.58, 1): solve x(s) = t for s, answer y(s).
    auto bez = [](double s, double p1, double p2) {
        double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double lo = 0, hi = 1, s = t;
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        (bez(s, 0, 0.58) < t ? lo : hi) = s;
    }
    return bez(s, 0, 1);
}

}  // namespace qm::pill
