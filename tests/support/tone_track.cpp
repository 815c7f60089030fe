/*
 * Produces synthetic audio and lays it out on disk as a finished recording. Generated samples are
 * encoded as WAV files, one for the microphone and one for the system track, and metadata
 * describing both is saved beside them once they are written.
 */
#include "support/tone_track.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "recording/store.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

// There are 16 samples per millisecond, and silence comes before each burst and after the last.
// Two bursts of 100 ms with gaps of 50 ms give 800 + 1600 + 800 + 1600 + 800 = 5600 samples, or
// 350 ms. The sine is 440 Hz with a peak of 8000, well inside the 16-bit range.
std::vector<std::int16_t> tone_bursts(std::size_t count, std::uint64_t burst_ms, std::uint64_t gap_ms) {
    std::vector<std::int16_t> out;
    for (std::size_t b = 0; b < count; ++b) {
        out.insert(out.end(), gap_ms * 16, 0);
        for (std::uint64_t i = 0; i < burst_ms * 16; ++i) {
            out.push_back(static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0)));
        }
    }
    out.insert(out.end(), gap_ms * 16, 0);
    return out;
}

void write_track_file(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    auto wav = audio::encode_wav(samples);
    if (!wav) throw std::runtime_error(wav.error().full_text());
    std::filesystem::create_directories(path.parent_path());
    write_file(path, std::string(wav->begin(), wav->end()));
}

StoppedRecording stopped_recording(const std::filesystem::path& root, const std::vector<std::int16_t>& mic,
                                   const std::vector<std::int16_t>& system, recording::RecordingPhase status,
                                   std::chrono::hours ago) {
    using namespace recording;
    const auto started = Time::local(std::chrono::system_clock::now() - ago);
    auto created = create_recording_dir(root, started, "call");
    EXPECT_TRUE(created) << created.error().full_text();
    // EXPECT_TRUE records the failure but carries on, so this return keeps the missing folder from
    // being used.
    if (!created) return {};
    RecordingMeta meta = started_recording_meta(created->id, "call", started);
    meta.status = status;
    // Start and end are the same instant, whatever the tracks hold; their length is in the sample
    // counts.
    meta.ended_at = started;
    for (auto [kind, samples] : {std::pair{TrackChannel::Mic, &mic}, std::pair{TrackChannel::System, &system}}) {
        TrackMeta t;
        t.kind = kind;
        t.file = kind == TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
        t.samples = samples->size();
        write_track_file(created->folder / t.file, *samples);
        meta.tracks.push_back(t);
    }
    EXPECT_TRUE(save_meta(created->folder, meta));
    return {created->folder, created->id};
}

}  // namespace parlox::testing
