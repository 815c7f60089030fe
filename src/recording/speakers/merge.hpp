#pragma once

// The transcript of a recording from its tracks' timed segments: each
// segment labelled from its track's speaker source (and cut where the voice
// changes), its text cleaned, microphone echoes of the system audio dropped,
// the speakers built, and both tracks merged in time order.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording/record.hpp"
#include "recording/speakers/labels.hpp"
#include "recording/speakers/track_speakers.hpp"
#include "transcription/segment.hpp"

namespace parlox::recording {

// Start, then end: the merged transcript is sorted stably by it, so equal
// keys keep the microphone before the system audio.
bool segment_sort_key(const TranscriptSegment& a, const TranscriptSegment& b);

struct TrackSegments {
    TrackChannel kind = TrackChannel::Mic;
    std::vector<transcription::Segment> segments;
    SpeakerSource source;
};

struct MergeRules {
    // A segment that only echoes the recogniser's prompt is dropped.
    std::optional<std::string> prompt;
    // Filler words and replacements; the result is trimmed, and dropped when empty.
    std::function<std::string(std::string)> clean;
    std::uint64_t echo_margin_ms = 1500;
};

struct MergedTranscript {
    std::vector<Speaker> speakers;
    std::vector<TranscriptSegment> segments;
    bool labelled = false;  // some segment came out with a speaker label
    std::size_t echoes_dropped = 0;
};

MergedTranscript merge_transcript(std::vector<TrackSegments> tracks, const MergeRules& rules,
                                  const SpeakerContext& context);

}  // namespace parlox::recording
