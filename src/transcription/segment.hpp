#pragma once

// The timed records of a transcript: what a back end's timed transcription
// returns, and what recording processing merges, names and renders.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlox::transcription {

struct Word {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string text;
    std::optional<std::string> speaker;

    bool operator==(const Word&) const = default;
};

// Times are milliseconds from the start of the audio handed to the back end.
// An absent `words` list and an empty one are different values.
struct Segment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::vector<Word>> words;

    bool operator==(const Segment&) const = default;
};

// Copies of the words, in their order, whose middle ((start + end) / 2,
// rounded down) lies from `start_ms` up to the larger of `end_ms` and
// `start_ms` + 1: so a span that does not end after its start still takes
// the words whose middle is its start.
std::vector<Word> words_in_segment(std::span<const Word> words, std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace parlox::transcription
