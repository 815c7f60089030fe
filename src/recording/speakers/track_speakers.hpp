#pragma once

// The speakers of a recording from its labelled segments: each track's
// labels become voices with ids ("me", "others", "mic", "M1", "S1", ...),
// talk times and minor flags; the segments' labels are rewritten to the ids;
// voices still without a name become "Speaker N" by first speech.

#include <cstdint>
#include <string>
#include <vector>

#include "recording/record.hpp"
#include "transcription/segment.hpp"

namespace parlox::recording {

// What the speakers of one recording are built with.
struct SpeakerContext {
    std::string user_name;     // the microphone track's name
    std::string others_label;  // the system track's name
    bool has_mic = false;
    bool has_system = false;
    bool mic_covered = false;  // the plan separates the track's voices
    bool system_covered = false;
};

struct TrackSpeaker {
    Speaker speaker;
    std::uint64_t first_ms = 0;  // the voice's first speech; orders speakers
};

Speaker new_speaker(std::string id, std::string name, std::string source, std::uint64_t talk_ms, TrackChannel channel);

// The track's speakers; every segment's `speaker` becomes an id.
std::vector<TrackSpeaker> track_speakers(std::vector<transcription::Segment>& segments, TrackChannel track,
                                         const SpeakerContext& context);

// Both tracks' speakers, the microphone's first, with the unnamed ones named.
std::vector<Speaker> build_speakers(std::vector<transcription::Segment>& mic,
                                    std::vector<transcription::Segment>& system, const SpeakerContext& context);

}  // namespace parlox::recording
