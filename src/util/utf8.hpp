#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::utf8 {

// Byte offset of the first byte that does not start a well-formed sequence,
// or nullopt when the whole text is valid UTF-8 (no surrogates, no overlongs).
std::optional<std::size_t> first_invalid(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !first_invalid(bytes).has_value(); }

// Each ill-formed maximal subpart becomes U+FFFD (the usual lossy decoding).
std::string decode_lossy(std::string_view bytes);

// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next(std::string_view text, std::size_t& pos);
void append(std::string& out, char32_t cp);

// Number of scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// Full Unicode lower-casing in the root locale (the Kelvin sign becomes k).
std::string to_lower(std::string_view text);

// Equality ignoring ASCII letter case only.
bool equals_ascii_nocase(std::string_view a, std::string_view b);
// Only A-Z lowered, so every byte keeps its place.
std::string ascii_lower(std::string_view text);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The words (runs without White_Space) joined by single blanks.
std::string collapse_white_space(std::string_view text);

}  // namespace parlox::utf8
