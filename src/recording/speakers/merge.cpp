/*
 * Builds one transcript from the segments of both tracks. Segments are cut by voice and cleaned
 * while the channels are still kept apart, since the echo step compares the microphone's segments
 * with those of the system audio. Speakers are then built from what survived, and the two lists
 * are flattened and sorted by time.
 */
#include "recording/speakers/merge.hpp"

#include <algorithm>
#include <utility>

#include "recording/chunk_cache.hpp"
#include "recording/system_echo.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

using transcription::Segment;

bool segment_sort_key(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    return a.end_ms < b.end_ms;
}

MergedTranscript merge_transcript(std::vector<TrackSegments> tracks, const MergeRules& rules,
                                  const SpeakerContext& context) {
    std::vector<Segment> mic;
    std::vector<Segment> system;
    for (TrackSegments& track : tracks) {
        std::vector<Segment>& into = track.kind == TrackChannel::Mic ? mic : system;
        for (Segment& s : track.segments) {
            // Tested on the whole segment, before a cut by voice could spread the prompt's text
            // over several pieces.
            if (rules.prompt && drop_prompt_echo(s, rules.prompt)) continue;
            for (Segment& piece : split_segment_by_speaker(std::move(s), track.source)) {
                if (rules.clean) piece.text = rules.clean(std::move(piece.text));
                piece.text = std::string(utf8::trim(piece.text));
                if (piece.text.empty()) continue;
                into.push_back(std::move(piece));
            }
        }
    }
    MergedTranscript out;
    // Taken before the list is moved away; the difference afterwards is the number of echoes
    // dropped.
    const std::size_t before = mic.size();
    mic = drop_system_echo_segments(std::move(mic), system, rules.echo_margin_ms);
    out.echoes_dropped = before - mic.size();

    const auto has_label = [](const Segment& s) { return s.speaker.has_value(); };
    out.labelled = std::any_of(mic.begin(), mic.end(), has_label) || std::any_of(system.begin(), system.end(), has_label);
    // Has to come before the loop below, which moves the texts out of both lists.
    out.speakers = build_speakers(mic, system, context);

    out.segments.reserve(mic.size() + system.size());
    for (auto* list : {&mic, &system}) {
        const TrackChannel channel = list == &mic ? TrackChannel::Mic : TrackChannel::System;
        for (Segment& s : *list) {
            // A segment without a label is stored with an empty speaker string.
            out.segments.push_back({s.start_ms, s.end_ms, s.speaker.value_or(""), channel, std::move(s.text)});
        }
    }
    std::stable_sort(out.segments.begin(), out.segments.end(), segment_sort_key);
    return out;
}

}  // namespace parlox::recording
