// The two TrueType faces the overlays carry (fonts/, embedded at build time):
// 0 the regular face, 1 the semibold face.
#pragma once

#include <cstddef>
#include <span>

namespace parlox::overlay {

std::span<const unsigned char> embedded_face_bytes(int face);

}  // namespace parlox::overlay
