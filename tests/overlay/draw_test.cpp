/*
 * Checks vector paths, paints and the card in two ways: by the operations a path is made of, and
 * by the pixels left after drawing it on a small canvas. Path builders return nothing for sizes
 * they cannot draw, and the helpers turn a path into coverage that can be compared. Where drawing
 * must have no effect, the canvas starts with a pattern and is compared with a fresh copy of it,
 * so that even a write of transparent pixels would show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "overlay/draw.hpp"
#include "overlay/renderer.hpp"
#include "overlay_test_support.hpp"

using namespace parlox::overlay;
using parlox::overlay::testing::patterned;
using parlox::overlay::testing::same_pixels;

namespace {

constexpr double kPi = std::numbers::pi;

// White at full alpha makes the alpha channel the coverage of each pixel. An absent path leaves
// the canvas as created; the size must be one that Canvas::create accepts, since the result is
// used unchecked.
Canvas filled(const std::optional<Path>& path, std::uint32_t w, std::uint32_t h) {
    auto c = Canvas::create(w, h);
    if (path) fill_path(*c, *path, Rgb::hex(0xFFFFFF), Transform::identity(), 1);
    return std::move(*c);
}

// Walks the size of a, so b must be at least as large.
int max_alpha_difference(const Canvas& a, const Canvas& b) {
    int most = 0;
    for (std::uint32_t y = 0; y < a.height(); ++y) {
        for (std::uint32_t x = 0; x < a.width(); ++x) {
            most = std::max(most, std::abs(a.rgba_at(x, y).a - b.rgba_at(x, y).a));
        }
    }
    return most;
}

}  // namespace

TEST(OverlayPaths, RoundedRectangleClampsItsRadiusAndRefusesAnEmptySize) {
    // A radius beyond half the short side gives the stadium a capsule draws.
    const auto big = rounded_rect_path(2, 3, 40, 12, 50);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->ops.front().kind, PathOp::Move);
    // The radius 50 is cut to 12 / 2 = 6, so the outline starts at x = 36, where the top edge
    // meets the right corner.
    EXPECT_DOUBLE_EQ(big->ops.front().x[0], 2 + 40 - 6);
    EXPECT_DOUBLE_EQ(big->ops.front().y[0], 3);
    EXPECT_EQ(big->count(PathOp::Curve), 4u);
    // One shape has cubic corners and the other true circles, so edge pixels may differ by a few
    // levels.
    EXPECT_LE(max_alpha_difference(filled(big, 50, 20), filled(pill_path(2, 3, 40, 12), 50, 20)), 3);
    // A negative radius gives square corners: the corner pixel is fully covered.
    EXPECT_EQ(filled(rounded_rect_path(0, 0, 10, 10, -3), 10, 10).rgba_at(0, 0).a, 255);

    // NaN fails every ordered comparison, so a plain test for w <= 0 would let it through.
    for (auto [w, h] : {std::pair{0.0, 10.0}, {10.0, 0.0}, {-1.0, 5.0}, {std::nan(""), 5.0}}) {
        EXPECT_FALSE(rounded_rect_path(0, 0, w, h, 2)) << w << "x" << h;
        EXPECT_FALSE(pill_path(0, 0, static_cast<float>(w), static_cast<float>(h))) << w << "x" << h;
    }
    EXPECT_FALSE(circle_path(INFINITY, 0, 3));
    EXPECT_FALSE(circle_path(0, 0, NAN));
}

// The count is the size of the sweep over 2π/3, rounded up and at least one: 0.85π gives 1.275, so
// 2 pieces, and -1.5π gives 2.25, so 3. Exact multiples such as 2π must not gain a piece through
// rounding error.
TEST(OverlayPaths, ArcsUseOneCubicPerThirdOfATurn) {
    struct Case {
        double sweep;
        std::size_t pieces;
    };
    for (const Case c : {Case{kPi, 2}, Case{0.6 * kPi, 1}, Case{0.85 * kPi, 2}, Case{-1.5 * kPi, 3}, Case{0, 1},
                         Case{2 * kPi, 3}, Case{2 * kPi / 3, 1}}) {
        const double start = 0.3;
        const Path p = arc_path(10, 20, 5, start, c.sweep);
        EXPECT_EQ(p.count(PathOp::Curve), c.pieces) << c.sweep;
        EXPECT_EQ(p.count(PathOp::Close), 0u) << "arcs stay open";
        const PathOp& last = p.ops.back();
        EXPECT_NEAR(last.x[2], 10 + 5 * std::cos(start + c.sweep), 1e-9);
        EXPECT_NEAR(last.y[2], 20 + 5 * std::sin(start + c.sweep), 1e-9);
        // The middle of each piece lies on the circle.
        for (const PathOp& op : p.ops) {
            if (op.kind != PathOp::Curve) continue;
            // A curve starts where the operation before it ended: a move keeps that point in slot
            // 0, a curve in slot 2. The step back is valid only because a curve is never the first
            // operation.
            const PathOp& prev = (&op)[-1];
            const double x0 = prev.kind == PathOp::Move ? prev.x[0] : prev.x[2];
            const double y0 = prev.kind == PathOp::Move ? prev.y[0] : prev.y[2];
            // A cubic at t = 1/2 weighs its four points 1, 3, 3, 1 over 8.
            const double mx = (x0 + 3 * op.x[0] + 3 * op.x[1] + op.x[2]) / 8;
            const double my = (y0 + 3 * op.y[0] + 3 * op.y[1] + op.y[2]) / 8;
            EXPECT_NEAR(std::hypot(mx - 10, my - 20), 5, 5e-3) << c.sweep;
        }
    }
}

TEST(OverlayPaths, PillOfASquareIsOneCircle) {
    const auto square = pill_path(4, 4, 10, 10);
    ASSERT_TRUE(square);
    ASSERT_EQ(square->ops.size(), 1u);
    EXPECT_EQ(square->ops[0].kind, PathOp::Circle);
    // A circle operation keeps its radius in x[1], here half of the side 10.
    EXPECT_DOUBLE_EQ(square->ops[0].x[1], 5);
    // Wide and tall capsules: a rectangle and two end circles.
    for (auto [w, h] : {std::pair{30.0f, 10.0f}, {3.0f, 12.0f}}) {
        const auto p = pill_path(0, 0, w, h);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->count(PathOp::Circle), 2u);
        EXPECT_EQ(p->count(PathOp::Close), 1u);
    }
}

// Alpha times 255 is rounded to nearest: 0.3 gives 76.5, so 77, and 0.001 gives 0.255, so nothing.
// Values above 1 count as 1.
TEST(OverlayPaints, AlphaIsRoundedToEightBitsAndNothingAtZero) {
    Path square;
    square.move_to(0, 0).line_to(4, 0).line_to(4, 4).line_to(0, 4).close();
    struct Case {
        double alpha;
        std::uint8_t expected;
    };
    for (const Case c : {Case{0.3, 77}, Case{0.5, 128}, Case{1.7, 255}, Case{0.001, 0}}) {
        auto canvas = Canvas::create(4, 4);
        fill_path(*canvas, square, Rgb::hex(0xFFFFFF), Transform::identity(), c.alpha);
        EXPECT_EQ(canvas->rgba_at(1, 1).a, c.expected) << c.alpha;
    }
    for (double alpha : {0.0, -1.0, std::nan("")}) {
        Canvas canvas = patterned(8, 8);
        fill_path(canvas, square, Rgb::hex(0xFFFFFF), Transform::identity(), alpha);
        stroke_path(canvas, square, Rgb::hex(0xFFFFFF), Transform::identity(), alpha, 2);
        EXPECT_TRUE(same_pixels(canvas, patterned(8, 8))) << alpha;
    }
    // The transform scales the stroke width with the path.
    auto canvas = Canvas::create(20, 20);
    // The line lands on y = 10 and covers about 8.6 to 11.4: rows 9 and 10 in full, row 12 not at
    // all.
    stroke_line(*canvas, 0, 5, 10, 5, Rgb::hex(0xFFFFFF), Transform{2, 2, 0, 0}, 1);
    EXPECT_EQ(canvas->rgba_at(5, 9).a, 255);   // 2.8 pixels wide around y = 10
    EXPECT_EQ(canvas->rgba_at(5, 10).a, 255);
    EXPECT_EQ(canvas->rgba_at(5, 12).a, 0);
}

TEST(OverlayCard, BorderIsWholeDevicePixels) {
    struct Case {
        double scale;
        int border;
    };
    const Rgb border = Rgb::hex(0xFF8A3D);
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{1.25, 1}, Case{3, 3}}) {
        const auto w = static_cast<std::uint32_t>(std::ceil(300 * c.scale));
        const auto h = static_cast<std::uint32_t>(std::ceil(80 * c.scale));
        auto canvas = Canvas::create(w, h);
        draw_card(*canvas, {16, 12, c.scale, 1}, border, 212, 44, 10);
        // The middle row stays clear of the rounded corners. At scale 1.25 the card runs from x =
        // 20 to 285, whole pixels, so its edges need no blending.
        const auto mid = static_cast<std::uint32_t>(std::round((12 + 22) * c.scale));
        const auto x0 = static_cast<std::uint32_t>(std::round(16 * c.scale));
        const auto x1 = static_cast<std::uint32_t>(std::round(228 * c.scale));
        EXPECT_EQ(canvas->rgba_at(x0 - 1, mid).a, 0) << c.scale;
        int left = 0, right = 0;
        // Counts inwards from the edge while the pixel is exactly the opaque border colour; a
        // blended border pixel would end the run early and fail the case.
        for (std::uint32_t x = x0; canvas->rgba_at(x, mid) == Pixel{0xFF, 0x8A, 0x3D, 255}; ++x) ++left;
        for (std::uint32_t x = x1 - 1; canvas->rgba_at(x, mid) == Pixel{0xFF, 0x8A, 0x3D, 255}; --x) ++right;
        EXPECT_EQ(left, c.border) << c.scale;
        EXPECT_EQ(right, c.border) << c.scale;
        // Inside: #171A21 at 0.94 (alpha 240), premultiplied.
        const Pixel inside = canvas->rgba_at(x0 + c.border + 2, mid);
        EXPECT_EQ(inside.a, 240) << c.scale;
        // Premultiplied red is 23 * 240 / 255, about 21.6; the tolerance of 1 allows for either
        // rounding.
        EXPECT_NEAR(inside.r, 0x17 * 240 / 255.0, 1) << c.scale;
        EXPECT_NEAR(inside.b, 0x21 * 240 / 255.0, 1) << c.scale;
        EXPECT_EQ(canvas->rgba_at(x1, mid).a, 0) << c.scale;
    }
    Canvas canvas = patterned(300, 80);
    // Each of these calls must skip the card as a whole, border included: a zero as the last
    // placement value, a zero height, and a width of 1 that two borders of one pixel would
    // overfill.
    draw_card(canvas, {16, 12, 1, 0}, border, 212, 44, 10);
    draw_card(canvas, {16, 12, 1, 1}, border, 212, 0, 10);
    draw_card(canvas, {16, 12, 1, 1}, border, 1, 44, 10);  // no room for the inside
    EXPECT_TRUE(same_pixels(canvas, patterned(300, 80)));
}
