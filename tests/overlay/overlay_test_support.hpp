#pragma once

#include <cmath>
#include <cstdint>

#include "overlay/canvas.hpp"
#include "overlay/draw.hpp"

namespace parlox::overlay::testing {

// A canvas with a pattern on it, to show what a draw call leaves alone.
inline Canvas patterned(std::uint32_t w, std::uint32_t h) {
    auto c = Canvas::create(w, h);
    for (std::uint32_t y = 0; y < h; y += 3) {
        Path p;
        p.move_to(0, y).line_to(w, y).line_to(w, y + 1.5).line_to(0, y + 1.5).close();
        fill_path(*c, p, Rgb::hex(0x336699), Transform::identity(), 0.6);
    }
    return std::move(*c);
}

inline bool same_pixels(const Canvas& a, const Canvas& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (std::uint32_t y = 0; y < a.height(); ++y) {
        for (std::uint32_t x = 0; x < a.width(); ++x) {
            if (!(a.rgba_at(x, y) == b.rgba_at(x, y))) return false;
        }
    }
    return true;
}

}  // namespace parlox::overlay::testing
