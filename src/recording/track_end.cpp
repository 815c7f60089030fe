/*
 * Carries the outcomes of the track writers into the recording's record, matching each TrackEnd to
 * the first track of its channel. track_end_summary takes the numbers of writers that succeeded
 * and gives failed ones an error note, leaving their sample count alone. repair_failed_tracks can
 * then supply that count from the mended file. Writers that timed out are not repaired, only named
 * by unfinished_track_names.
 */
#include "recording/track_end.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "recording/store.hpp"
#include "recording/track_quality.hpp"
#include "recording/wav_repair.hpp"

namespace parlox::recording {

namespace {

constexpr const char* kTrackEndLog = "parlox::recording::recorder";

// The pointer leads into `meta.tracks` and holds only until that vector changes size; null when
// the channel has no track.
TrackMeta* first_track(RecordingMeta& meta, TrackChannel kind) {
    auto it = std::find_if(meta.tracks.begin(), meta.tracks.end(), [kind](const TrackMeta& t) { return t.kind == kind; });
    return it == meta.tracks.end() ? nullptr : &*it;
}

std::int64_t offset_ms(Clock::time_point started, const std::optional<Clock::time_point>& first_audio) {
    // Missing audio, or audio stamped before the start, counts as no offset, so the result is
    // never negative.
    if (!first_audio || *first_audio < started) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*first_audio - started).count();
}

// A silent system track is reported by the microphone's writer, so only that outcome is asked.
bool reported_system_silent(const TrackEnd& end) {
    if (end.kind != TrackChannel::Mic || !end.outcome) return false;
    const auto& reported = end.outcome->reported;
    return std::find(reported.begin(), reported.end(), audio::QualityWarning::SystemSilent) != reported.end();
}

}  // namespace

void track_end_summary(RecordingMeta& meta, Clock::time_point started, std::span<const TrackEnd> ends) {
    const bool system_silent = std::any_of(ends.begin(), ends.end(), reported_system_silent);
    for (const TrackEnd& end : ends) {
        const bool mic = end.kind == TrackChannel::Mic;
        if (end.ended_early) {
            const std::string note =
                std::string("The ") + (mic ? "microphone" : "system audio") +
                " stopped delivering audio before the recording ended";
            // This note is added once however often it comes up; gap notes are added one for each
            // gap.
            if (std::find(meta.errors.begin(), meta.errors.end(), note) == meta.errors.end()) meta.errors.push_back(note);
        }
        for (const audio::CaptureGap& gap : end.gaps) {
            meta.errors.push_back(audio::gap_text(mic ? audio::kMicTrackName : audio::kSystemTrackName, gap));
        }
        TrackMeta* track = first_track(meta, end.kind);
        // The notes above are kept even for a channel without an entry in the record.
        if (!track) continue;
        if (!end.outcome) {
            const std::string text = std::string(mic ? "mic" : "system") + " track did not finalize: " +
                                     end.outcome.error().full_text();
            log::warn(kTrackEndLog, "recording {}: {}", meta.id, text);
            meta.errors.push_back(text);
            continue;
        }
        const TrackWriteResult& result = *end.outcome;
        track->samples = result.samples;
        track->offset_ms = offset_ms(started, result.first_audio_at);
        // Cleared first, so that a result without measures leaves no earlier quality behind.
        track->quality.reset();
        if (result.measures) track->quality = build_track_quality(end.kind, *result.measures);
    }
    // Has to follow the loop, which rebuilds the system track's quality and would wipe a warning
    // pushed earlier.
    if (!system_silent) return;
    TrackMeta* system = first_track(meta, TrackChannel::System);
    if (!system) return;
    // A system track that failed or had no measures gets an empty quality, just to carry the
    // warning.
    if (!system->quality) system->quality = TrackQuality{};
    push_track_warning(*system->quality, audio::QualityWarning::SystemSilent);
}

void repair_failed_tracks(const std::filesystem::path& folder, RecordingMeta& meta, std::span<const TrackEnd> ends) {
    for (const TrackEnd& end : ends) {
        // A writer past the limit may still be writing, so its file is left alone.
        if (end.outcome || end.timed_out) continue;
        const auto path = track_file_path(folder, end.kind);
        auto repaired = repair_wav(folder, end.kind);
        if (!repaired) {
            log::warn(kTrackEndLog, "could not repair {}: {}", path.string(), repaired.error().full_text());
            continue;
        }
        if (TrackMeta* track = first_track(meta, end.kind)) track->samples = repaired->frames;
    }
}

std::vector<std::string> unfinished_track_names(std::span<const TrackEnd> ends) {
    std::vector<std::string> names;
    for (const TrackEnd& end : ends) {
        if (end.timed_out) names.emplace_back(end.kind == TrackChannel::Mic ? "microphone" : "system audio");
    }
    return names;
}

}  // namespace parlox::recording
