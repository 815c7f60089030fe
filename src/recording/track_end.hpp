#pragma once

// What the stopper makes of its tracks once their writers are done: each
// track's entry of the record, notes for the user, and the repair of a file
// whose writer failed.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "recording/record.hpp"
#include "recording/track_writer.hpp"

namespace parlox::recording {

struct TrackEnd {
    TrackWriterOutcome outcome;
    TrackChannel kind = TrackChannel::Mic;
    bool timed_out = false;    // the writer had not finished within the stopper's limit
    bool ended_early = false;  // the capture ended before the stop
    std::vector<audio::CaptureGap> gaps;  // where the capture had lost its stream
};

// Fills `samples`, `offset_ms` (from `started`) and `quality` of each track,
// and adds the notes of tracks that ended early, lost their stream for a
// while or failed to `errors`.
void track_end_summary(RecordingMeta& meta, Clock::time_point started, std::span<const TrackEnd> ends);

// Mends the file of each track whose writer failed (but finished) and counts
// its samples.
void repair_failed_tracks(const std::filesystem::path& folder, RecordingMeta& meta, std::span<const TrackEnd> ends);

// "microphone", "system audio": the tracks still being written at the limit.
std::vector<std::string> unfinished_track_names(std::span<const TrackEnd> ends);

}  // namespace parlox::recording
