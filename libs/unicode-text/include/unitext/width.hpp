// How many terminal columns text takes. East Asian Wide and Fullwidth
// characters take two; combining and enclosing marks, format characters
// (except the soft hyphen, which terminals show), the medial and final Hangul
// jamo that join the syllable before them, and controls take none; every
// other character takes one.
#pragma once

#include <cstddef>
#include <string_view>

namespace unitext {

// 0, 1 or 2.
int char_width(char32_t c);
// The sum over the characters; a stray byte counts as one column, the width of
// the U+FFFD it is shown as.
std::size_t display_width(std::string_view text);

}  // namespace unitext
