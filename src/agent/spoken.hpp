#pragma once

// Agent text made fit to hear. Agent programs answer in Markdown for a
// screen and put what should be heard inside <spoken></spoken>; these
// functions pick the right part, strip Markdown, links, code, HTML and file
// paths, make each paragraph, heading and list item a sentence, and limit
// the length. Pure text functions, safe on any thread; the expressions are
// compiled once per process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::agent {

inline constexpr std::size_t kInterimSpokenLimit = 120;
inline constexpr std::size_t kFinalSpokenLimit = 400;

// Plain speakable sentences (possibly empty).
std::string spoken_reply(std::string_view text);

// An acknowledgement or update: the last closed spoken part, spoken and cut
// to 120 characters; none when there is no such part or nothing to say.
std::optional<std::string> interim_spoken_text(std::string_view message);
// A turn's final reply: the last spoken part (closed, or left open at the
// end), else the first two sentences of the whole reply; at most 400
// characters; "Done." when nothing speakable is left.
std::string final_spoken_text(std::string_view reply);
// A failed turn: its first sentence without the "Agent '<name>': " prefix,
// with a capital first letter; "The agent turn failed." when nothing is left.
std::string failure_spoken_text(std::string_view message);

// The same words (maximal runs of non-white-space) in the same order.
bool same_words(std::string_view a, std::string_view b);

struct SpokenPart {
    std::optional<std::string> part;  // content of the last closed pair
    std::size_t end = 0;              // just after the last closing tag; 0 without one
};
// Tags match in any case.
SpokenPart last_spoken_part(std::string_view text);
// The last closed part, else everything after an opening tag that follows
// the last closing one (a final reply whose closing tag is missing).
std::optional<std::string> last_or_open_spoken_part(std::string_view text);
bool has_spoken_part(std::string_view text);
// Sets `slot` to a copy of `text` when it has a spoken part; else leaves it.
void remember_if_spoken(std::optional<std::string>& slot, std::string_view text);

// Sentences end at . ! ? (with any . ! ? " ' ) right after) followed by
// white space or the end; "3.5" does not end one.
std::vector<std::string> split_sentences(std::string_view text);
std::string first_sentences(std::string_view text, std::size_t n);
// At most `limit` characters: whole sentences, else whole words, else
// characters, the last two ending in ".".
std::string limit_spoken_length(std::string_view text, std::size_t limit);
// Collapsed white space, no empty brackets, no space before punctuation, no
// repeated punctuation, nothing of either at the start.
std::string tidy_spoken_text(std::string_view text);
// A Unicode letter or number (ASCII ones included).
bool has_letter_or_digit(std::string_view text);

}  // namespace parlox::agent
