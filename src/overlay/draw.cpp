/*
 * Shapes are recorded as plain lists of path operations and painted onto a canvas through cairo.
 * The path builders touch no canvas; fill_path and stroke_path replay a list into the canvas's
 * context once prepare has set the transform and the paint. Each paint sits between a save and a
 * restore, so its transform, colour and dash don't leak into the next one. The card is built from
 * two such fills.
 */
#include "overlay/draw.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parlox::overlay {

namespace {

// Control points of a cubic quarter circle lie this far (times the radius)
// from the corner's end points.
constexpr double kQuarterCircle = 0.5522848;

// Cairo transforms points as they are added, so this runs after prepare has set the matrix.
void trace(cairo_t* cr, const Path& path) {
    // The current path is not part of what cairo_save keeps, so any leftover is dropped here.
    cairo_new_path(cr);
    for (const PathOp& op : path.ops) {
        switch (op.kind) {
            case PathOp::Move: cairo_move_to(cr, op.x[0], op.y[0]); break;
            case PathOp::Line: cairo_line_to(cr, op.x[0], op.y[0]); break;
            case PathOp::Curve: cairo_curve_to(cr, op.x[0], op.y[0], op.x[1], op.y[1], op.x[2], op.y[2]); break;
            case PathOp::Close: cairo_close_path(cr); break;
            case PathOp::Circle:
                // Without a new sub-path, cairo_arc would draw a line from the current point to
                // the circle's start.
                cairo_new_sub_path(cr);
                cairo_arc(cr, op.x[0], op.y[0], op.x[1], 0, 2 * std::numbers::pi);
                cairo_close_path(cr);
                break;
        }
    }
}

// Sets the transform and the paint; false when nothing would be drawn.
bool prepare(cairo_t* cr, Rgb colour, const Transform& t, double alpha) {
    const double a = quantise_alpha(alpha);
    // A small positive alpha can still round to nothing: 0.001 × 255 is 0.255, which becomes 0.
    if (!(alpha > 0) || a <= 0) return false;
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.sx, 0, 0, t.sy, t.tx, t.ty);
    // This replaces the matrix instead of multiplying into it, so transforms never add up.
    cairo_set_matrix(cr, &m);
    cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, a);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    return true;
}

}  // namespace

double quantise_alpha(double alpha) {
    // The negated comparison also turns NaN into 0.
    if (!(alpha > 0)) return 0;
    // For example, 0.5 gives 127.5, rounds to 128 and comes back as 128/255, about 0.502.
    return std::round(std::min(alpha, 1.0) * 255.0) / 255.0;
}

Path& Path::move_to(double x, double y) {
    ops.push_back({PathOp::Move, {x, 0, 0}, {y, 0, 0}});
    return *this;
}
Path& Path::line_to(double x, double y) {
    ops.push_back({PathOp::Line, {x, 0, 0}, {y, 0, 0}});
    return *this;
}
Path& Path::curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
    ops.push_back({PathOp::Curve, {x1, x2, x3}, {y1, y2, y3}});
    return *this;
}
Path& Path::close() {
    ops.push_back({PathOp::Close, {}, {}});
    return *this;
}
Path& Path::circle(double cx, double cy, double r) {
    // The radius travels in x[1], where trace reads it; y[1] stays unused.
    ops.push_back({PathOp::Circle, {cx, r, 0}, {cy, 0, 0}});
    return *this;
}
Path& Path::append(const Path& other) {
    ops.insert(ops.end(), other.ops.begin(), other.ops.end());
    return *this;
}
std::size_t Path::count(PathOp::Kind kind) const {
    return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [&](const PathOp& op) { return op.kind == kind; }));
}

std::optional<Path> rounded_rect_path(double x, double y, double w, double h, double r) {
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    // The size check above keeps the upper bound positive, as clamp needs. A 40 × 20 box with r =
    // 30 gets radius 10, so its short sides become half circles.
    const double rad = std::clamp(r, 0.0, std::min(w, h) / 2);
    const double k = kQuarterCircle * rad;
    const double right = x + w;
    const double bottom = y + h;
    Path p;
    p.move_to(right - rad, y);
    p.curve_to(right - rad + k, y, right, y + rad - k, right, y + rad);
    p.line_to(right, bottom - rad);
    p.curve_to(right, bottom - rad + k, right - rad + k, bottom, right - rad, bottom);
    p.line_to(x + rad, bottom);
    p.curve_to(x + rad - k, bottom, x, bottom - rad + k, x, bottom - rad);
    p.line_to(x, y + rad);
    p.curve_to(x, y + rad - k, x + rad - k, y, x + rad, y);
    p.close();
    return p;
}

Path arc_path(double cx, double cy, double r, double start, double sweep) {
    // Pieces of at most a third of a turn: a half turn takes two, 0.6π one.
    // (Quarter-turn pieces would split 0.6π in two.)
    const int n = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (2 * std::numbers::pi / 3))));
    // A negative sweep makes both piece and k negative, so the arc runs backwards with its
    // tangents turned to match. A sweep of 1.5π gives 2.25, hence three pieces of 0.5π.
    const double piece = sweep / n;
    // For a quarter turn this is 4/3 · tan(π/8) ≈ 0.5523 times r, the same ratio as
    // kQuarterCircle.
    const double k = 4.0 / 3.0 * std::tan(piece / 4) * r;
    Path p;
    double a0 = start;
    p.move_to(cx + r * std::cos(a0), cy + r * std::sin(a0));
    for (int i = 0; i < n; ++i) {
        const double a1 = a0 + piece;
        const double x0 = cx + r * std::cos(a0), y0 = cy + r * std::sin(a0);
        const double x1 = cx + r * std::cos(a1), y1 = cy + r * std::sin(a1);
        // Tangents: (−sin, cos) at each end, in the direction of travel.
        p.curve_to(x0 - k * std::sin(a0), y0 + k * std::cos(a0), x1 + k * std::sin(a1), y1 - k * std::cos(a1), x1, y1);
        a0 = a1;
    }
    return p;
}

std::optional<Path> circle_path(double cx, double cy, double r) {
    if (!std::isfinite(cx - r) || !std::isfinite(cx + r) || !std::isfinite(cy - r) || !std::isfinite(cy + r)) {
        return std::nullopt;
    }
    Path p;
    // A negative radius draws the same circle as its positive value; the check above covers both
    // signs alike.
    p.circle(cx, cy, std::abs(r));
    return p;
}

Path line_path(double x0, double y0, double x1, double y1) {
    Path p;
    p.move_to(x0, y0).line_to(x1, y1);
    return p;
}

void fill_path(Canvas& canvas, const Path& path, Rgb colour, const Transform& transform, double alpha, FillRule rule) {
    cairo_t* cr = canvas.context();
    cairo_save(cr);
    if (prepare(cr, colour, transform, alpha)) {
        trace(cr, path);
        cairo_set_fill_rule(cr, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

void stroke_path(Canvas& canvas, const Path& path, Rgb colour, const Transform& transform, double alpha, double width,
                 const std::optional<Dash>& dash) {
    cairo_t* cr = canvas.context();
    cairo_save(cr);
    if (prepare(cr, colour, transform, alpha)) {
        trace(cr, path);
        // Cairo applies the matrix in force at the stroke to the width and dash too: 1.4 at scale
        // 2 covers 2.8 device pixels.
        cairo_set_line_width(cr, width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_miter_limit(cr, 4);
        if (dash) {
            const double pattern[2] = {dash->on, dash->off};
            // Round caps lengthen each dash by half the width at both ends, so the visible gap is
            // off minus width.
            cairo_set_dash(cr, pattern, 2, dash->offset);
        }
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

void stroke_line(Canvas& canvas, double x0, double y0, double x1, double y1, Rgb colour, const Transform& transform,
                 double alpha) {
    stroke_path(canvas, line_path(x0, y0, x1, y1), colour, transform, alpha, 1.4);
}

void draw_card(Canvas& canvas, const CardPlacement& p, Rgb border, double w, double h, double r) {
    // Edges are rounded, not the size: x = 1, w = 3 at scale 1.5 gives edges 2 and 6, four pixels
    // wide.
    const double x0 = std::round(p.x * p.scale);
    const double y0 = std::round(p.y * p.scale);
    const double x1 = std::round((p.x + w) * p.scale);
    const double y1 = std::round((p.y + h) * p.scale);
    const double radius = r * p.scale;
    const double b = std::max(1.0, std::round(p.scale));
    const auto outer = rounded_rect_path(x0, y0, x1 - x0, y1 - y0, radius);
    // Taking b off the radius as well keeps the border equally thick round the corners; a negative
    // result is clamped to 0.
    const auto inner = rounded_rect_path(x0 + b, y0 + b, x1 - x0 - 2 * b, y1 - y0 - 2 * b, radius - b);
    // A card too small to have an inside within its border is not drawn at all.
    if (!outer || !inner) return;
    fill_path(canvas, *outer, Rgb::hex(0x171A21), Transform::identity(), 0.94 * p.alpha);
    Path ring = *outer;
    ring.append(*inner);
    // Both outlines run the same way, so non-zero filling would cover the whole card; even-odd
    // leaves the inside out.
    fill_path(canvas, ring, border, Transform::identity(), p.alpha, FillRule::EvenOdd);
}

}  // namespace parlox::overlay
