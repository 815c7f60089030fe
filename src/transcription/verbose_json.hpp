#pragma once

// The "verbose_json" answer of the transcription services (segments and
// words with times in seconds) and its conversion into the recording's timed
// records, with the splitting of long segments at sentence ends and pauses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.hpp"
#include "util/json_reader.hpp"

namespace parlox::transcription {

struct VerboseWord {
    std::string word;
    std::optional<double> start;
    std::optional<double> end;
};

struct VerboseSegment {
    double start = 0;
    double end = 0;
    std::optional<std::string> text;
    std::optional<double> avg_logprob;
    std::optional<double> no_speech_prob;
    // A JSON string as it is; any other value as its compact JSON text.
    std::optional<std::string> speaker;
};

struct VerboseResponse {
    std::optional<std::string> text;
    std::optional<std::vector<VerboseSegment>> segments;
    std::optional<std::vector<VerboseWord>> words;
};

// Strict: a repeated field, a missing segment time or word text, or a value
// of the wrong type refuses the answer with the reader's message.
std::expected<VerboseResponse, json::Error> parse_verbose_response(std::string_view body);

// Seconds to whole milliseconds, halves away from zero; 0 for anything not
// finite and positive; saturating.
std::uint64_t seconds_to_ms(double seconds);

// A value's own text in `body` without the blanks between tokens.
std::string compact_source(std::string_view body, const json::Value& v);

std::vector<Word> verbose_words(const VerboseResponse& response);
std::vector<Segment> verbose_segments(const VerboseResponse& response);
// For answers with words but no segments.
std::optional<Segment> segment_from_words(const VerboseResponse& response);
std::vector<Segment> split_segment_at_pauses(Segment segment);

// Word texts joined as `reference` spaced them.
std::string join_words(std::string_view reference, std::span<const Word> words);
std::string join_words_at(std::string_view reference, std::span<const std::size_t> indices, std::span<const Word> words);

}  // namespace parlox::transcription
