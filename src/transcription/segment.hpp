#pragma once

// The timed records of a transcript: what a back end's timed transcription
// returns, and what recording processing merges, names and renders.

#include <cstdint>
#include <optional>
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

}  // namespace parlox::transcription
