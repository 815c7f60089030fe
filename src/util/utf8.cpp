/*
 * Checks, decodes, writes and reshapes UTF-8 text held in byte strings. One strict sequence check
 * serves both validation and lossy decoding, while the trimming and blank-collapsing code steps
 * through text with a lighter decoder that expects valid input. Text of unknown origin therefore
 * has to pass first_invalid or decode_lossy before it reaches those functions. Full Unicode
 * lower-casing goes through ICU by way of UTF-16; the ASCII case helpers work byte by byte and
 * depend on no locale.
 */
#include "util/utf8.hpp"

#include <unicode/ustring.h>

#include <cstdint>

namespace parlox::utf8 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there
// are ill-formed; `bad_len` receives the length of the maximal ill-formed subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad_len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // At least one byte is always reported as bad, so decode_lossy moves forward after every
    // error.
    bad_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Range of the second byte, narrowed for four lead bytes: E0 and F0 raise the lower bound to
    // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to
    // stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to
        // FF.
        return 0;
    }
    // On failure bad_len covers the bytes that fitted so far. For E2 82 41 it is 2, so those two
    // become one replacement and 41 is read afresh as "A".
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            bad_len = k;
            return 0;
        }
        const unsigned char ck = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (ck < l || ck > h) {
            bad_len = k;
            return 0;
        }
    }
    return need;
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Needs pos below text.size(). It does not check continuation bytes, so on ill-formed input the
// result is meaningless, though pos still advances.
char32_t next(std::string_view text, std::size_t& pos) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(pos);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (pos + n > text.size()) {  // defensive: treat a truncated tail as one replacement
        pos = text.size();
        return 0xFFFD;
    }
    // The shift leaves the payload bits of the lead byte: 1F, 0F or 07 for two, three or four
    // bytes. E2 82 AC gives 2, then 82, then 20AC, the euro sign.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(pos + k) & 0x3F);
    pos += n;
    return cp;
}

// Picks the shortest form by value: U+00E9 becomes C3 A9. The caller has to pass a scalar value,
// as surrogates are not filtered out.
void append(std::string& out, char32_t cp) {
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

// Counts the bytes that are not continuation bytes, one for each character of valid text.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte to be dropped. While it is a continuation byte the cut would
    // split a character, so the end moves back: "a€" cut to 3 bytes leaves "a".
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Takes a decoded code point, not a byte: 85 and A0 also occur as continuation bytes inside other
// characters.
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves a copy, so pos still marks the first character to keep when the loop
        // stops.
        std::size_t next_pos = pos;
        if (!is_white_space(next(text, next_pos))) break;
        pos = next_pos;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes to the lead byte, because the decoder can only read
        // forwards.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        if (!is_white_space(next(text, p))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {
// Leaves bytes of 80 and above alone, so multi-byte characters survive the ASCII helpers
// unchanged.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // ASCII case changes never alter the length, so texts of different size cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

// Through ICU's C functions only: `parlox` loads ICU on first use, which
// works for C functions and not for its C++ classes.
std::string to_lower(std::string_view text) {
    // Ill-formed bytes become U+FFFD, one unit each: UTF-16 takes at most as
    // many units as the UTF-8 has bytes.
    std::u16string wide(text.size(), u'\0');
    std::int32_t units = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &units, text.data(),
                         static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &err);
    // Every ICU failure returns the input unchanged. A buffer filled to the last unit only raises
    // a warning, which U_FAILURE does not count.
    if (U_FAILURE(err)) return std::string(text);
    // Lower-casing can lengthen the text (İ takes two units): measure, then map.
    std::u16string lower(static_cast<std::size_t>(units), u'\0');
    err = U_ZERO_ERROR;
    std::int32_t lower_units = u_strToLower(lower.data(), units, wide.data(), units, "", &err);
    // On overflow ICU returns the length it needs, which sizes the second attempt. The error must
    // be cleared first, since ICU functions do nothing when entered with a failure code.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(lower_units));
        err = U_ZERO_ERROR;
        lower_units = u_strToLower(lower.data(), lower_units, wide.data(), units, "", &err);
    }
    if (U_FAILURE(err)) return std::string(text);
    std::string out(3 * static_cast<std::size_t>(lower_units), '\0');  // at most 3 bytes a unit
    std::int32_t bytes = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &bytes, lower.data(), lower_units, &err);
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Remembers white space until another word follows. Leading and trailing runs thus leave no
    // blank: " a \n b " becomes "a b".
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (is_white_space(next(text, pos))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace parlox::utf8
