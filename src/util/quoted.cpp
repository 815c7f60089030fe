/*
 * Turns arbitrary bytes into quoted, printable text for messages. The input is first made valid
 * UTF-8, then walked one character at a time, each being escaped, copied as it stands or written
 * as its code point.
 */
#include "util/quoted.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "util/utf8.hpp"

namespace parlox {
namespace {

bool printable(char32_t cp) {
    // The plain space is the one space separator let through; others, such as U+00A0, are shown as
    // escapes.
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string quoted_form(std::string_view raw) {
    const std::string text = utf8::is_valid(raw) ? std::string(raw) : utf8::decode_lossy(raw);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = utf8::next(text, pos);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            default:
                if (printable(cp)) {
                    out.append(text, start, pos - start);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace parlox
