// Screen areas: rectangles of unsigned 16-bit cells whose arithmetic
// saturates, so that a layout never wraps around on a tiny terminal.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tuikit {

constexpr std::uint16_t sat_add(std::uint16_t a, std::uint32_t b) {
    const std::uint32_t sum = static_cast<std::uint32_t>(a) + b;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, 0xFFFF));
}
constexpr std::uint16_t sat_sub(std::uint16_t a, std::uint32_t b) {
    return b >= a ? std::uint16_t{0} : static_cast<std::uint16_t>(a - b);
}

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(Size, Size) = default;
};

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // The right and bottom edges, one past the last column and row.
    constexpr std::uint16_t right() const { return sat_add(x, width); }
    constexpr std::uint16_t bottom() const { return sat_add(y, height); }
    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const {
        return cx >= x && cx < right() && cy >= y && cy < bottom();
    }

    // `margin` cells off every side.
    constexpr Rect inner(std::uint16_t margin) const { return inner(margin, margin); }
    constexpr Rect inner(std::uint16_t horizontal, std::uint16_t vertical) const {
        const std::uint32_t twice_h = 2u * horizontal;
        const std::uint32_t twice_v = 2u * vertical;
        if (width < twice_h || height < twice_v) {
            return Rect{sat_add(x, horizontal), sat_add(y, vertical), 0, 0};
        }
        return Rect{sat_add(x, horizontal), sat_add(y, vertical), sat_sub(width, twice_h),
                    sat_sub(height, twice_v)};
    }
    constexpr Rect intersection(const Rect& other) const {
        const std::uint16_t left = std::max(x, other.x);
        const std::uint16_t top = std::max(y, other.y);
        const std::uint16_t r = std::min(right(), other.right());
        const std::uint16_t b = std::min(bottom(), other.bottom());
        if (r <= left || b <= top) return Rect{left, top, 0, 0};
        return Rect{left, top, static_cast<std::uint16_t>(r - left), static_cast<std::uint16_t>(b - top)};
    }
    // One row of this area, `row` rows down from its top (empty below it).
    constexpr Rect row(std::uint16_t row_index) const {
        if (row_index >= height) return Rect{x, sat_add(y, row_index), width, 0};
        return Rect{x, static_cast<std::uint16_t>(y + row_index), width, 1};
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace tuikit
