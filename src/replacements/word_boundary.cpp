#include "replacements/word_boundary.hpp"

#include <string>

#include <unitext/pattern.hpp>

#include "util/utf8.hpp"

namespace parlox::replacements {

std::string_view word_boundary_pattern(char32_t c) {
    // Compiled once for the process; every thread searches it with its own
    // match data.
    static const unitext::Pattern word_char =
        unitext::Pattern::constant(std::string("^").append(unitext::word_class).append("$"));
    std::string encoded;
    utf8::append(encoded, c);
    return word_char.found_in(encoded) ? unitext::word_boundary : unitext::not_word_boundary;
}

}  // namespace parlox::replacements
