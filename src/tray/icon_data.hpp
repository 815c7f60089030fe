#pragma once

#include <cstddef>
#include <span>

namespace parlox::tray {

// One PNG file carried in the program.
struct EmbeddedIcon {
    const unsigned char* bytes;
    std::size_t length;
    int size;  // pixels, square
};

// The 28 icon files: look by look in TrayIconVariant order, each at 16, 22,
// 32 and 48 pixels.
std::span<const EmbeddedIcon> embedded_tray_icons();

}  // namespace parlox::tray
