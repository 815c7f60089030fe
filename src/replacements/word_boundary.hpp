#pragma once

#include <string_view>

namespace parlox::replacements {

// The regular-expression assertion for one edge of a phrase: "\b" when the
// edge character is a Unicode word character (so the phrase must end there as
// a whole word), "\B" when it is not (a neighbour must not be one either).
std::string_view word_boundary_pattern(char32_t c);

}  // namespace parlox::replacements
