#pragma once

// How names of people are compared and checked: the names the user gives to
// speakers and the participants of a meeting.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::recording {

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxParticipants = 20;

// Runs of white space as one blank, trimmed, lower-cased.
std::string normalize_speaker_name(std::string_view name);
// Equal once normalised.
bool speaker_names_equal(std::string_view a, std::string_view b);

// The trimmed name, or why it cannot be one: empty, not a single line of
// text, or longer than 64 characters.
std::expected<std::string, std::string> validate_speaker_name(std::string_view name);

// Each name trimmed, or the first refusal: more than 20 names, a name that
// fails validate_speaker_name, holds a comma or is listed twice.
std::expected<std::vector<std::string>, std::string> validate_participants(const std::vector<std::string>& names);

// The names of a comma-separated list, as validate_participants returns them;
// an empty or blank text is the empty list. Every piece counts, so a double
// comma or a trailing one is an empty name.
std::expected<std::vector<std::string>, std::string> parse_participants(std::string_view text);

}  // namespace parlox::recording
