#pragma once

// The raw voice label of each segment and word of one track, from the track's
// speaker source; a segment whose words change voice is cut where they do
// when its text can be cut with them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/cache_records.hpp"
#include "transcription/segment.hpp"

namespace parlox::recording {

struct SpeakerSource {
    enum class Kind { None, BackendLabels, Turns };
    Kind kind = Kind::None;
    std::vector<Turn> turns;  // Turns only, on the track's time line
};

// The turn with the largest overlap of the span (the first of equals); with
// none overlapping, the nearest at most 1000 ms away; else none.
const Turn* best_turn(std::span<const Turn> turns, std::uint64_t start_ms, std::uint64_t end_ms);

std::optional<std::string> word_speaker_label(const SpeakerSource& source, const transcription::Word& word);

// The segment with its and its words' labels set, cut into one segment per
// run of words of one voice when its text allows; in time order.
std::vector<transcription::Segment> split_segment_by_speaker(transcription::Segment segment,
                                                             const SpeakerSource& source);

}  // namespace parlox::recording
