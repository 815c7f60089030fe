#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xkbtype {

bool valid_utf8(std::string_view s);
// Invalid bytes become U+FFFD.
std::string lossy_utf8(std::string_view s);
std::string_view trim(std::string_view s);
// Lines without their endings; a last empty line is not one.
std::vector<std::string_view> split_lines(std::string_view s);
std::string to_lower_ascii(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

struct DecodedChar {
    char32_t cp;
    std::size_t offset;
    std::size_t length;
};
// The characters of valid UTF-8 with their byte offsets.
std::vector<DecodedChar> decode_utf8(std::string_view s);

}  // namespace xkbtype
