#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::testing {

struct Rgb8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// A screenshot in the X Window Dump format as `xwd` writes it (a TrueColor
// ZPixmap of 24 or 32 bits per pixel): its big-endian header, then the
// colormap entries, then the rows.
class XwdImage {
public:
    // Throws std::runtime_error naming what does not fit.
    static XwdImage parse(std::string_view bytes);
    // `xwd -root` of `display`; throws when xwd fails.
    static XwdImage capture_root(const std::string& display);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    Rgb8 at(std::uint32_t x, std::uint32_t y) const;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t bytes_per_line_ = 0;
    std::uint32_t bytes_per_pixel_ = 0;
    bool msb_first_ = false;
    std::uint32_t masks_[3] = {};
    std::vector<std::uint8_t> data_;
};

}  // namespace parlox::testing
