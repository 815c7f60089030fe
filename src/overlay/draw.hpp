// Paths, fills and strokes, and the agents' card: the small drawing layer
// over the canvas. Sizes are in the path's own units; a transform maps them
// to device pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "overlay/canvas.hpp"

namespace parlox::overlay {

// 24-bit colour, written 0xRRGGBB.
struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    static constexpr Rgb hex(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Alpha clamped to 0..1 and rounded to 8 bits, as every paint uses it.
double quantise_alpha(double alpha);

// Scale, then translation: device = (sx·x + tx, sy·y + ty).
struct Transform {
    double sx = 1;
    double sy = 1;
    double tx = 0;
    double ty = 0;
    static Transform identity() { return {}; }
    // Scale `scale` after placing the box at (x, y) layout units.
    static Transform placed(double x, double y, double scale) { return {scale, scale, x * scale, y * scale}; }
};

struct PathOp {
    enum Kind : std::uint8_t { Move, Line, Curve, Close, Circle } kind;
    double x[3] = {0, 0, 0};  // Curve: the two control points and the end; Circle: cx, cy, r
    double y[3] = {0, 0, 0};
};

struct Path {
    std::vector<PathOp> ops;
    Path& move_to(double x, double y);
    Path& line_to(double x, double y);
    Path& curve_to(double x1, double y1, double x2, double y2, double x3, double y3);
    Path& close();
    Path& circle(double cx, double cy, double r);
    Path& append(const Path& other);
    std::size_t count(PathOp::Kind kind) const;
};

// Corners of radius r clamped to 0..min(w, h)/2, each a cubic quarter circle;
// starts at (x + w − radius, y) and runs clockwise. None when w or h ≤ 0.
std::optional<Path> rounded_rect_path(double x, double y, double w, double h, double r);
// Angles in radians, 0 along +x, growing towards +y; one cubic per third of
// a turn or less. Open.
Path arc_path(double cx, double cy, double r, double start, double sweep);
// None when the circle's square is not finite.
std::optional<Path> circle_path(double cx, double cy, double r);
Path line_path(double x0, double y0, double x1, double y1);

struct Dash {
    double on = 0;
    double off = 0;
    double offset = 0;
};

enum class FillRule : std::uint8_t { NonZero, EvenOdd };

// Nothing when alpha ≤ 0. Solid colour, anti-aliased, source-over.
void fill_path(Canvas& canvas, const Path& path, Rgb colour, const Transform& transform, double alpha,
               FillRule rule = FillRule::NonZero);
// Round caps and joins, miter limit 4; the width and the dash in path units.
void stroke_path(Canvas& canvas, const Path& path, Rgb colour, const Transform& transform, double alpha, double width,
                 const std::optional<Dash>& dash = std::nullopt);
// The face icons' line: width 1.4.
void stroke_line(Canvas& canvas, double x0, double y0, double x1, double y1, Rgb colour, const Transform& transform,
                 double alpha);

// Where a card and its text go: x and y in layout units, device pixels per
// unit, and the alpha every paint of the card is multiplied by.
struct CardPlacement {
    double x = 0;
    double y = 0;
    double scale = 1;
    double alpha = 1;
};

// A filled rounded card with a border of max(1, round(scale)) device pixels,
// snapped to whole pixels so the border stays sharp.
void draw_card(Canvas& canvas, const CardPlacement& placement, Rgb border, double w, double h, double r);

}  // namespace parlox::overlay
