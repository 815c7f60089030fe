/*
 * Checks, decodes and counts UTF-8 on top of one validating step, sequence_length. The counting
 * loops advance one byte where that step returns 0, so they always make progress on bad input.
 */
#include "utf8.hpp"

namespace agentbridge::detail {

// Requires i < s.size(), since the lead byte is read unchecked.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values
    // past 0x10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::optional<char32_t> single_scalar(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const std::size_t n = sequence_length(s, 0);
    if (n == 0 || n != s.size()) return std::nullopt;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (n == 1) return b(0);
    // The bytes are already validated, so only the bits are joined: C3 A9 gives (3 << 6) | 0x29 =
    // 0xE9.
    char32_t cp = n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
    return cp;
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequence_length(s, i);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

// Returns s.size() when there are fewer characters, and never splits a valid sequence.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < chars; ++count) {
        const std::size_t n = sequence_length(s, i);
        i += n == 0 ? 1 : n;
    }
    return i;
}

}  // namespace agentbridge::detail
