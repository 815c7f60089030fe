#pragma once

#include <array>
#include <span>

namespace parlox::tray {

// The pixel sizes of each look's four files, in the order they are carried.
inline constexpr std::array<int, 4> kTrayIconSizes{16, 22, 32, 48};

// The 28 PNG files carried in the program: index = look (TrayIconVariant
// order) × 4 + size step. Empty for an index out of range.
std::span<const unsigned char> embedded_tray_icon(int index);

}  // namespace parlox::tray
