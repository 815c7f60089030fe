/*
 * Selects the words of a time span by their midpoints, so non-empty spans that meet end to end
 * never both take a word.
 */
#include "transcription/segment.hpp"

#include <algorithm>
#include <limits>

namespace parlox::transcription {

namespace {
// floor((start + end) / 2) without overflow.
std::uint64_t midpoint(const Word& w) { return w.start_ms / 2 + w.end_ms / 2 + (w.start_ms % 2 + w.end_ms % 2) / 2; }
}  // namespace

std::vector<Word> words_in_segment(std::span<const Word> words, std::uint64_t start_ms, std::uint64_t end_ms) {
    // Stops at the largest value, where + 1 would wrap to 0; start 5 and end 5 give 6.
    const std::uint64_t after_start = start_ms == std::numeric_limits<std::uint64_t>::max() ? start_ms : start_ms + 1;
    const std::uint64_t upto = std::max(end_ms, after_start);
    std::vector<Word> out;
    for (const auto& w : words) {
        const std::uint64_t m = midpoint(w);
        if (m >= start_ms && m < upto) out.push_back(w);
    }
    return out;
}

}  // namespace parlox::transcription
