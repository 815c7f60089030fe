// Integers and floats from their token text, for the reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tomldoc/value.hpp"

namespace tomldoc::detail {

// A refusal inside the reader; parse_document turns it into a ParseError.
struct Failure {
    std::string message;
    std::size_t offset;
};

// `token` starts at byte `offset` of the text. Throws Failure for anything
// that is not a TOML 1.0 integer or float (signs, prefixes, underscores,
// leading zeros, the 64-bit range).
Value read_number(std::string_view token, std::size_t offset);

}  // namespace tomldoc::detail
