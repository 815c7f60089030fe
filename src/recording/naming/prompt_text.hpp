#pragma once

// Transcript text made ready to stand inside the tags of a prompt.

#include <string>
#include <string_view>

namespace parlox::recording {

// The words joined by single blanks (line breaks too), with "<" and ">" made
// "‹" and "›" so that speech cannot close the tag around the transcript.
std::string prompt_safe_text(std::string_view text);

// Only the "<" and ">" made "‹" and "›", line breaks kept: for text whose
// lines matter, such as notes on a transcript's parts.
std::string tag_safe_text(std::string_view text);

}  // namespace parlox::recording
