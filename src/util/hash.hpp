#pragma once

#include <cstdint>
#include <string_view>

namespace parlox {

// 64-bit FNV-1a of the bytes: a stable tag for a path or a fingerprint, not a
// defence against anyone choosing the input.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace parlox
