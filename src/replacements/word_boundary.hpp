#pragma once

#include <string_view>

namespace parlox::replacements {

// The regular-expression assertion for one edge of a phrase: a word boundary
// when the edge character is a word character (so the phrase must end there
// as a whole word), its opposite when it is not (a neighbour must not be one
// either). Both are spelled over unitext::word_class, so combining marks and
// join controls count as parts of words.
std::string_view word_boundary_pattern(char32_t c);

}  // namespace parlox::replacements
