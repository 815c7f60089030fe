#pragma once

// Reading the summary model's reply: models answer close to the one JSON
// object asked for but rarely exactly (a fence around it, raw line breaks or
// bare quotes inside its strings, another letter case of the keys, or plain
// Markdown), so the reply is read tolerantly; a reply that was cut off or is
// plainly broken JSON is refused rather than shown half.

#include <optional>
#include <string>
#include <string_view>

#include "llm/chat_client.hpp"
#include "util/error.hpp"

namespace parlox::recording {

inline constexpr std::size_t kTitleMaxChars = 120;

// The reply's content, unless the model stopped at its output limit.
Result<std::string> check_reply_cut_off(const llm::ChatReply& reply);

struct SummaryReply {
    std::string summary;  // Markdown, never empty
    std::optional<std::string> title;  // cleaned; only when asked for

    bool operator==(const SummaryReply&) const = default;
};
// `want_title`: the reply may carry a title for the recording.
Result<SummaryReply> parse_summary_reply(std::string_view reply, bool want_title);

// The title without heading marks, emphasis or quotes around it; none when
// nothing usable is left (no letter or digit, over 120 characters, a control
// character).
std::optional<std::string> clean_title(std::string_view text);

// Headings of level one and two become level three (the transcript's own
// headings sit above the summary's); fenced and indented code stays as it is.
std::string normalize_summary_markdown(std::string_view text);

// Raw control characters inside JSON strings written as escapes, so that a
// reply with real line breaks in its summary reads.
std::string mend_control_characters(std::string_view text);
// Double quotes inside JSON strings that do not end the string escaped.
std::string mend_inner_quotes(std::string_view text);

}  // namespace parlox::recording
