// Walking text that should be UTF-8 but may hold stray bytes, and the few
// Unicode properties and case mappings the transcript cleaners need. A stray
// byte (one that starts no well-formed sequence) is a unit of its own: it is
// never white space, never a letter, and passes every mapping unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace unitext {

struct Step {
    char32_t value = 0;    // the scalar value; the byte itself when stray
    std::size_t size = 0;  // bytes taken: 1 to 4, 1 for a stray byte
    bool valid = false;
};

// The character that starts at byte `pos` (which must be inside `text`).
Step step_at(std::string_view text, std::size_t pos);
// The character that ends at byte `end` (which must be above 0).
Step step_before(std::string_view text, std::size_t end, std::size_t* start = nullptr);
// The start of the character that holds byte `pos`: `pos` itself, or up to
// three bytes before it when `pos` is inside a well-formed sequence.
std::size_t char_start(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Pieces between runs of white space; no piece is empty. `next_word` walks
// them without a list: from `pos`, the next piece (empty after the last),
// with `pos` moved past it.
std::string_view next_word(std::string_view text, std::size_t& pos);
std::vector<std::string_view> split_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Alphabetic, or numeric (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);
// A combining mark (general category M) or a join control (U+200C, U+200D):
// no letter, but inside the words of many scripts ("नमस्ते", a decomposed
// "café").
bool is_mark_or_join_control(char32_t c);
// Unicode Uppercase.
bool is_upper_case(char32_t c);

// Full case mappings of the root locale (one character may become several).
std::string to_lower(std::string_view text);
std::string to_upper(char32_t c);

}  // namespace unitext
