/*
 * Decides whether a transcript merely repeats the prompt. Both texts are first reduced to
 * lower-case words with single spaces, so case and punctuation cannot hide a match. A cheap
 * substring search comes first; only when it fails are the texts split into words and searched for
 * a long common run. The word lists are views into the two normalised strings, which must
 * therefore outlive them.
 */
#include "promptecho/prompt_echo.hpp"

#include <algorithm>
#include <vector>

#include <unitext/utf8.hpp>

namespace promptecho {
namespace {

// Relies on normalised input: a leading or doubled space would yield empty words.
std::vector<std::string_view> words_of(std::string_view normalised) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < normalised.size();) {
        std::size_t end = normalised.find(' ', start);
        if (end == std::string_view::npos) end = normalised.size();
        words.push_back(normalised.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which equals the characters
// only for valid text: "мир" is 6 bytes and counts 3.
std::size_t scalar_count(std::string_view valid) {
    return static_cast<std::size_t>(
        std::count_if(valid.begin(), valid.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The longest run of consecutive words that both lists hold in the same order.
std::size_t longest_common_run(const std::vector<std::string_view>& transcript,
                               const std::vector<std::string_view>& prompt) {
    // Entry j + 1 is the length of the common run ending at the current transcript word and
    // prompt[j]. Entry 0 stays 0, so that the first prompt word needs no special case.
    std::vector<std::size_t> previous(prompt.size() + 1, 0), current(prompt.size() + 1, 0);
    std::size_t longest = 0;
    for (const std::string_view word : transcript) {
        for (std::size_t j = 0; j < prompt.size(); ++j) {
            current[j + 1] = word == prompt[j] ? previous[j] + 1 : 0;
            longest = std::max(longest, current[j + 1]);
        }
        // Two rows are enough, as a run only extends the one ending a word earlier in both lists.
        // The old values left in current are all overwritten in the next round.
        std::swap(previous, current);
    }
    return longest;
}

}  // namespace

std::string normalised_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        // Marks and join controls stay inside their word, as letters of
        // their scripts.
        if (step.valid && (unitext::is_alphanumeric(step.value) || unitext::is_mark_or_join_control(step.value))) {
            // The space is written only when another word follows, so separators at either end
            // leave none.
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out += unitext::to_lower(text.substr(pos, step.size));
        } else {
            gap = true;
        }
        pos += step.size;
    }
    return out;
}

bool is_prompt_echo(std::string_view transcript, std::string_view prompt) {
    const std::string heard = normalised_text(transcript);
    if (scalar_count(heard) < 8) return false;
    const std::string sent = normalised_text(prompt);
    if (sent.empty()) return false;
    // Not bound to word edges: an echo may start or stop inside a word.
    if (sent.find(heard) != std::string::npos) return true;
    const std::vector<std::string_view> heard_words = words_of(heard);
    // A run cannot be longer than the transcript, so fewer than 6 words can never pass.
    if (heard_words.size() < 6) return false;
    const std::size_t run = longest_common_run(heard_words, words_of(sent));
    // The 70 % test in whole numbers: a run of 6 passes with 8 words (60 >= 56) but not with 9 (60
    // < 63).
    return run >= 6 && 10 * run >= 7 * heard_words.size();
}

}  // namespace promptecho
