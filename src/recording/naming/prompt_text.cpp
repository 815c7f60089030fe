/*
 * Brackets are replaced byte by byte, which leaves other UTF-8 text whole, because no byte of a
 * multi-byte character equals "<" or ">".
 */
#include "recording/naming/prompt_text.hpp"

#include "util/utf8.hpp"

namespace parlox::recording {

std::string prompt_safe_text(std::string_view text) { return tag_safe_text(utf8::collapse_white_space(text)); }

std::string tag_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') {
            out += "\u2039";
        } else if (c == '>') {
            out += "\u203A";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace parlox::recording
