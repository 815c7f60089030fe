// The tray's icon pixmaps, as the StatusNotifierItem IconPixmap property
// carries them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tray/model.hpp"
#include "util/error.hpp"

namespace parlox::tray {

struct IconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;  // alpha, red, green, blue per pixel; rows top to bottom
};

// One 8-bit RGBA PNG of at most `size` × `size` pixels, reordered to ARGB.
Result<IconPixmap> decode_icon_png(std::span<const unsigned char> png, int size);

// The four pixmaps of `variant` (16, 22, 32, 48 pixels), copied from a table
// decoded once per process. An embedded file that does not decode is logged
// once and left out.
std::vector<IconPixmap> tray_icon_pixmaps(TrayIconVariant variant);

}  // namespace parlox::tray
