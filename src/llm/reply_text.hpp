#pragma once

#include <string>
#include <string_view>

namespace parlox::llm {

// The inside of a reply wrapped in one Markdown code fence (with its line
// breaks), or the whole input unchanged when it is not exactly that: a fence
// line that holds more than a tag (letters, digits, "#+-._") is left in
// place with a warning, since dropping it would drop content.
std::string_view strip_reply_fences(std::string_view text);

// A reply made ready to type: CR LF and lone CR become LF, a surrounding
// fence goes, white space is trimmed at both ends.
std::string split_llm_reply_lines(std::string_view text);

}  // namespace parlox::llm
