// What a Wayland desktop shows, read back through grim's PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlox::overlay::testing {

struct Rgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

struct Screenshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows packed, 4 bytes a pixel
    Rgb8 at(std::uint32_t x, std::uint32_t y) const;

    // The smallest rectangle (inclusive corners) holding every pixel that
    // differs from `background`; none when all equal it.
    struct Box {
        std::uint32_t x0, y0, x1, y1;
    };
    std::optional<Box> differing_from(const Screenshot& background) const;
};

// The whole layout as grim sees it, on the compositor at `wayland_display`
// (an absolute socket path); none with grim's complaint in `error`.
std::optional<Screenshot> grab_screen(const std::string& wayland_display, std::string& error);
// A PNG file decoded; none with the reason in `error`.
std::optional<Screenshot> read_png(const std::string& file, std::string& error);

}  // namespace parlox::overlay::testing
