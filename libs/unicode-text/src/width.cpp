#include "unitext/width.hpp"

#include <unicode/uchar.h>

#include "unitext/utf8.hpp"

namespace unitext {
namespace {

// Blocks whose every character takes one column, answered without the
// character database: the first frame of a terminal screen (its borders,
// arrows, bullets and spinner) would otherwise load it, a large part of a
// short start. Latin and Greek, the punctuation between the format
// characters, arrows, box drawing, blocks and shapes up to the first wide
// one, Braille.
struct Range {
    char32_t first, last;
};
constexpr Range one_column[] = {
    {0x00A0, 0x02FF}, {0x0370, 0x03FF}, {0x2010, 0x2027}, {0x2030, 0x205E},
    {0x2190, 0x21FF}, {0x2500, 0x25FC}, {0x2800, 0x28FF},
};

}  // namespace

int char_width(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (c == 0xAD) return 1;
    if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
    for (const Range& r : one_column) {
        if (c < r.first) break;
        if (c <= r.last) return 1;
    }
    const auto u = static_cast<UChar32>(c);
    switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
        return 0;
    default:
        break;
    }
    const auto east_asian = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {  // the common case, without a lookup
            ++width;
            ++pos;
            continue;
        }
        const Step step = step_at(text, pos);
        width += step.valid ? static_cast<std::size_t>(char_width(step.value)) : 1;
        pos += step.size;
    }
    return width;
}

}  // namespace unitext
