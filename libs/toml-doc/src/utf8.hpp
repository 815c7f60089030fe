// UTF-8 checks for the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tomldoc::utf8 {

// Byte length of the sequence that starts with `lead` (1 for stray bytes).
inline std::size_t sequence_length(unsigned char lead) {
    // Testing from the highest lead down lets each check need only a lower bound: 0xE2 fails the
    // first and returns 3.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Offset of the first byte that does not start a well-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included), or npos.
inline std::size_t first_invalid(std::string_view s, std::size_t from = 0) {
    // Reads past the end yield 0, which is not a continuation byte, so a truncated sequence fails
    // in cont without a separate bounds check.
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    std::size_t i = from;
    while (i < s.size()) {
        unsigned c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only encode values below 0x80; they end in
        // the last else, as do stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1)) return i;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            unsigned c1 = byte(i + 1);
            // After 0xE0, a second byte below 0xA0 would be overlong; after 0xED, one above 0x9F
            // would be a surrogate, as ED A0 80 is U+D800.
            bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
            if (!ok) return i;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned c1 = byte(i + 1);
            // These limits keep the value between U+10000 (F0 90 80 80) and U+10FFFF (F4 8F BF
            // BF).
            bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) &&
                      !(c == 0xF4 && c1 > 0x8F);
            if (!ok) return i;
            i += 4;
        } else {
            return i;
        }
    }
    return std::string_view::npos;
}

// Surrogates and values past U+10FFFF are not rejected here, so callers must rule them out first.
// Example: 0x20AC appends E2 82 AC.
inline void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tomldoc::utf8
