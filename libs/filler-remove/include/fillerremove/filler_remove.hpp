// Spoken fillers stripped from a transcript: English fillers ("um", "you
// know", "like,"), Russian hesitation sounds, or the user's own list of words,
// with the commas, capitals, repeated words and spaces the removal leaves
// behind tidied up.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unitext/pattern.hpp>

namespace fillerremove {

// The user's own words compiled, in the order of the list. Empty: the built-in
// English list and the hesitation pass apply instead. Read-only once built, so
// one set may serve many tasks at once.
struct FillerPatterns {
    std::vector<unitext::Pattern> patterns;
};

struct PatternError {
    std::string word;     // the configured word, as written
    std::string message;  // the pattern library's words
};

// One case-insensitive whole-word pattern per word (a word ending in a symbol
// gets no closing boundary), taking an optional comma and the white space
// after it along. Blank words are skipped.
std::expected<FillerPatterns, PatternError> compile_filler_words(std::span<const std::string> words);

// Never fails; text that is not UTF-8 is cleaned around its stray bytes.
// Line breaks and tabs become single spaces.
std::string clean_fillers(const FillerPatterns& patterns, std::string_view text);
// The same, line by line: line breaks inside the text stay.
std::string clean_fillers_by_line(const FillerPatterns& patterns, std::string_view text);

}  // namespace fillerremove
