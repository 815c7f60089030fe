#pragma once

#include <string>
#include <string_view>

namespace parlox {

// The "quoted form" used inside messages: the text between double quotes, with
// `"` and `\` escaped, tab/LF/CR as \t \n \r, and other non-printable
// characters as \u{hex}. Ill-formed UTF-8 bytes are shown as U+FFFD.
std::string quoted_form(std::string_view text);

}  // namespace parlox
