#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "companions/pill/view.hpp"

using namespace qm::pill;

TEST(PillView, AccentGlyphAndStatusByKind) {
    const Rgb red{0.94, 0.35, 0.33}, amber{0.91, 0.64, 0.23}, green{0.29, 0.87, 0.50};
    struct Case {
        const char* kind;
        int64_t count;
        Rgb accent;
        const char* glyph;
        const char* status;
    };
    const Case cases[] = {
        {"unsent", 1, red, "↩", "· never sent"},
        {"unsent", 5, red, "↩", "· never sent"},
        {"input", 1, amber, "⚠", "· needs your input"},
        {"input", 3, amber, "⚠", "· 3 waiting"},
        {"done", 1, green, "✓", "· finished"},
        {"done", 2, green, "✓", "· 2 waiting"},
        {"", 0, green, "✓", "· finished"},
        {"Input", -4, green, "✓", "· finished"},
    };
    for (const auto& c : cases) {
        Look l = look_for(Entry{c.kind, c.count, "x", "%1", ""});
        EXPECT_EQ(l.accent, c.accent) << c.kind << c.count;
        EXPECT_STREQ(l.glyph, c.glyph) << c.kind << c.count;
        EXPECT_EQ(l.status, c.status) << c.kind << c.count;
    }
}

TEST(PillView, SizeFollowsTheContent) {
    // Bar 8, leading 15, badge 34, spacing 12, the text, trailing 22; 14 above and below.
    Layout l = layout({100, 26}, {80, 15}, std::nullopt);
    EXPECT_EQ(l.w, 8 + 15 + 34 + 12 + 100 + 22);
    EXPECT_EQ(l.h, 14 + 26 + 1 + 15 + 14);
    EXPECT_EQ(l.bar, (Rect{0, 0, 8, l.h}));
    EXPECT_EQ(l.label.x, 69);
    EXPECT_EQ(l.status.y, l.label.max_y() + 1);
    EXPECT_EQ(l.badge.mid_y(), l.h / 2);

    // A question makes the column at least 430 wide, 4 below the status line.
    Layout q = layout({100, 26}, {80, 15}, TextSize{430, 45});
    EXPECT_EQ(q.w, 8 + 15 + 34 + 12 + 430 + 22);
    EXPECT_EQ(q.question.y, q.status.max_y() + 1 + 4);
    EXPECT_EQ(q.h, 14 + 26 + 1 + 15 + 1 + 4 + 45 + 14);

    // A long label wins over the question's width; a short text column centres on the badge.
    EXPECT_EQ(layout({600, 26}, {80, 15}, TextSize{430, 15}).w, 8 + 15 + 34 + 12 + 600 + 22);
    Layout small = layout({10, 10}, {10, 10}, std::nullopt);
    EXPECT_EQ(small.h, 14 + 34 + 14);
    EXPECT_EQ(small.label.y, 14 + (34 - 21) / 2.0);
}

TEST(PillView, EaseOutStartsFastAndEndsAtRest) {
    EXPECT_NEAR(ease_out(0), 0, 1e-9);
    EXPECT_NEAR(ease_out(1), 1, 1e-9);
    EXPECT_GT(ease_out(0.5), 0.5);
    EXPECT_LT(ease_out(0.9), 1);
    EXPECT_NEAR(ease_out(2), 1, 1e-9);
}

TEST(PillView, GlowPulsesSixLegsThenStaysPulsing) {
    struct Case {
        double t;
        Glow want;
    };
    const Case cases[] = {
        {0, glow_rest},
        {0.35, {(0.28 + 0.75) / 2, (12 + 30) / 2.0}},   // half way up, ease-in-out is symmetric
        {0.7, glow_pulsing},
        {1.4, glow_rest},
        {3.5, glow_pulsing},
        {4.199, glow_rest},
        {4.2, glow_pulsing},   // the pulse is over: the pulsing glow stays
        {60, glow_pulsing},
    };
    for (const auto& c : cases) {
        Glow g = glow_at(c.t);
        EXPECT_NEAR(g.alpha, c.want.alpha, 1e-3) << c.t;
        EXPECT_NEAR(g.radius, c.want.radius, 0.05) << c.t;
    }
}

TEST(PillView, CornersCarryTheShadowAndTheGlowOnly) {
    const Rect r{0, 0, 100, 60};
    EXPECT_NEAR(rounded_distance(50, 30, r, 15), -30, 1e-9);   // the middle: 30 from the top and bottom edges
    EXPECT_NEAR(rounded_distance(0, 0, r, 15), 15 * std::sqrt(2.0) - 15, 1e-9);
    EXPECT_NEAR(rounded_distance(50, 0, r, 15), 0, 1e-9);
    EXPECT_NEAR(shadow_reach(0, 12), 0.5, 1e-9);
    EXPECT_LT(shadow_reach(30, 12), 0.001);
    EXPECT_GT(shadow_reach(-30, 12), 0.999);

    const int w = 100, h = 60;
    std::vector<uint32_t> rest(w * h), pulsing(w * h);
    const Rgb green{0.29, 0.87, 0.50};
    paint_corners(rest.data(), w, w, h, green, glow_rest);
    paint_corners(pulsing.data(), w, w, h, green, glow_pulsing);
    auto alpha = [](uint32_t p) { return static_cast<int>(p >> 24); };
    auto red = [](uint32_t p) { return static_cast<int>((p >> 16) & 0xff); };
    // Nothing on the pill's own pixels.
    for (int y = 0; y < h; ++y)
        for (int x = 15; x < w - 15; ++x) ASSERT_EQ(rest[y * w + x], 0u);
    EXPECT_EQ(rest[30 * w + 1], 0u);
    // The outermost corner: tinted by the accent, more while pulsing.
    EXPECT_GT(alpha(rest[0]), 0);
    EXPECT_GT(alpha(pulsing[0]), alpha(rest[0]));
    EXPECT_GT(red(pulsing[0]), red(rest[0]));
    // The shadow falls 8 below: the bottom corners are darker than the top ones at rest.
    EXPECT_GT(alpha(rest[(h - 1) * w]), alpha(rest[0]));
}

TEST(PillView, AgentsTextsLoseTheirDirectionControlsOnly) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"api-\u202Etxt.exe", "api-txt.exe"},
        {"\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x", "x"},
        // Marks, joiners and right-to-left letters are text.
        {"\u200F\u05D0\u05D1 \u200Dok\u2065\u206A", "\u200F\u05D0\u05D1 \u200Dok\u2065\u206A"},
        {"trailing \xE2\x80", "trailing \xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(drawn_text(c.in), c.want) << c.in;
}
