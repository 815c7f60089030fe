/*
 * Text helpers that work on raw bytes and check UTF-8 by hand. sequence_length judges one sequence
 * at a time, and valid_utf8, lossy_utf8 and decode_utf8 walk the text with it, so they agree on
 * what counts as valid. The functions returning string views point into their argument and copy
 * nothing.
 */
#include "text.hpp"

#include <cstdint>

namespace xkbtype {
namespace {

// Length of the valid sequence at s[i], 0 when invalid.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b & 0xe0) == 0xc0) {
        len = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below never reads past
    // it.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) return 0;
        // Each following byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        cp = (cp << 6) | (c & 0x3f);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, which fits in one byte. Surrogates and
    // values above 0x10FFFF are no characters either.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto len = sequence_length(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto len = sequence_length(s, i, cp);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            // Moves on by one byte only, so a good character after a broken sequence survives: E2
            // 82 41 gives two replacement characters and then A.
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines inside the text count, the end after the last
// newline does not.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (!s.empty()) {
        auto nl = s.find('\n');
        auto line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this, npos + 1 would wrap to 0 and the loop would never advance.
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Writes the shortest form, so U+20AC becomes E2 82 AC. It does not check for surrogates or values
// above 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
    auto cp = static_cast<std::uint32_t>(c);
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::vector<DecodedChar> decode_utf8(std::string_view s) {
    std::vector<DecodedChar> out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto len = sequence_length(s, i, cp);
        if (len == 0) {
            // The bad byte still gets an entry of length 1, so the entries cover the text without
            // gaps and their offsets can be used to cut it.
            out.push_back({U'\ufffd', i, 1});
            ++i;
        } else {
            out.push_back({cp, i, len});
            i += len;
        }
    }
    return out;
}

}  // namespace xkbtype
