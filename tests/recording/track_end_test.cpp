// The stopper's summing up of the tracks: the record's track entries, the
// notes of failed and early-ended tracks, repairs, and unfinished names.
#include "recording/track_end.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "audio/wav.hpp"
#include "recording/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::recording {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;

// A fixed time well after the clock's epoch, so offsets come out the same in each run and a test
// can also place audio before the start.
const Clock::time_point kStarted = Clock::time_point(std::chrono::hours(3));

// The microphone is at index 0 and the system track at index 1; the tests below rely on that
// order.
RecordingMeta two_tracks() {
    RecordingMeta meta;
    meta.id = "2025-03-01_0930_standup";
    for (const auto kind : {TrackChannel::Mic, TrackChannel::System}) {
        TrackMeta t;
        t.kind = kind;
        t.file = kind == TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
        t.device = kind == TrackChannel::Mic ? "nullA.monitor" : "nullB.monitor";
        meta.tracks.push_back(t);
    }
    return meta;
}

// Plays what a writer reports. Without samples there are no measures at all; with samples but
// speech set to false there are measures that lack a speech level, which is a different case.
TrackWriteResult written(std::uint64_t samples, std::optional<Clock::time_point> first, bool speech = true) {
    TrackWriteResult r;
    r.samples = samples;
    r.first_audio_at = first;
    if (samples > 0) {
        audio::TrackMeasures m;
        if (speech) m.summary.speech_dbfs = -60.04f;  // a too-quiet voice
        m.summary.clipped = 0.00012f;
        r.measures = m;
    }
    return r;
}

Error disk_full(const std::string& path) {
    Error e("failed to write " + path, ErrorKind::Io);
    // Takes only the cause from an errno error, 28 being "No space left on device" on Linux, so
    // that the full text reads as the failed path followed by the system's reason.
    e.with_cause(*Error::from_errno({}, 28).cause());
    return e;
}

TEST(TrackEndSummary, FillsEachTrackFromItsWriter) {
    RecordingMeta meta = two_tracks();
    std::vector<TrackEnd> ends;
    // The extra 900 microseconds show that the offset is cut and not rounded: 250.9 ms must give
    // 250.
    ends.push_back({written(48'000, kStarted + 250ms + 900us), TrackChannel::Mic});
    ends.push_back({written(47'000, kStarted - 5ms, false), TrackChannel::System});
    track_end_summary(meta, kStarted, ends);

    const TrackMeta& mic = meta.tracks[0];
    EXPECT_EQ(mic.samples, 48'000u);
    EXPECT_EQ(mic.offset_ms, 250) << "whole milliseconds";
    ASSERT_TRUE(mic.quality);
    EXPECT_EQ(mic.quality->vad, "earshot");
    EXPECT_EQ(mic.quality->speech_dbfs, -60.0f);
    EXPECT_EQ(mic.quality->warnings, (std::vector<std::string>{"too-quiet"}));
    const TrackMeta& system = meta.tracks[1];
    EXPECT_EQ(system.samples, 47'000u);
    EXPECT_EQ(system.offset_ms, 0) << "audio before the start counts from the start";
    ASSERT_TRUE(system.quality);
    EXPECT_TRUE(system.quality->warnings.empty()) << "a system track has no warnings of its own";
    EXPECT_TRUE(meta.errors.empty());
}

TEST(TrackEndSummary, ATrackWithoutAudioHasNoOffsetAndNoQuality) {
    RecordingMeta meta = two_tracks();
    // Leftover values, put there so the test can tell that they are cleared and not just never
    // set.
    meta.tracks[0].quality = TrackQuality{};
    meta.tracks[0].offset_ms = 17;
    std::vector<TrackEnd> ends;
    // Only the microphone has an end here. Ends are matched to tracks by kind, so the system entry
    // must come through unchanged.
    ends.push_back({written(0, std::nullopt), TrackChannel::Mic});
    track_end_summary(meta, kStarted, ends);
    EXPECT_EQ(meta.tracks[0].samples, 0u);
    EXPECT_EQ(meta.tracks[0].offset_ms, 0);
    EXPECT_FALSE(meta.tracks[0].quality);
    EXPECT_EQ(meta.tracks[1], two_tracks().tracks[1]) << "a track without an end is left alone";
}

TEST(TrackEndSummary, NotesOfEarlyEndsComeOnceAndFailuresEveryTime) {
    LogCapture logs("info");
    RecordingMeta meta = two_tracks();
    const std::string path = "/rec/audio/system.wav";
    std::vector<TrackEnd> ends;
    ends.push_back({written(16'000, kStarted), TrackChannel::Mic, false, true});
    ends.push_back({std::unexpected(disk_full(path)), TrackChannel::System, false, true});
    track_end_summary(meta, kStarted, ends);
    // The same ends are summed up twice on purpose. The notes about audio stopping early are added
    // only if they are not there yet, while the failure is appended and logged on each pass.
    track_end_summary(meta, kStarted, ends);
    const std::string failed = "system track did not finalize: failed to write " + path + ": No space left on device";
    EXPECT_EQ(meta.errors, (std::vector<std::string>{
                               "The microphone stopped delivering audio before the recording ended",
                               "The system audio stopped delivering audio before the recording ended",
                               failed,
                               failed,
                           }));
    EXPECT_EQ(logs.count(" WARN parlox::recording::recorder: recording 2025-03-01_0930_standup: " + failed), 2u)
        << logs.joined_messages();
    EXPECT_EQ(meta.tracks[1].samples, 0u) << "a failed writer leaves its entry";
}

TEST(TrackEndSummary, TheMicrophonesSilentSystemFindingMarksTheSystemTrack) {
    const struct {
        const char* name;
        bool system_measured;
        std::vector<std::string> warnings;
    } cases[] = {
        {"measured system track", true, {"system-silent"}},
        {"system track without audio", false, {"system-silent"}},
    };
    for (const auto& c : cases) {
        RecordingMeta meta = two_tracks();
        TrackWriteResult mic = written(2'000'000, kStarted);
        // The finding comes with the microphone's result, but it is about the other track, so the
        // warning must land on the system entry and not on the microphone's.
        mic.reported = {audio::QualityWarning::SystemSilent};
        std::vector<TrackEnd> ends;
        ends.push_back({mic, TrackChannel::Mic});
        ends.push_back({written(c.system_measured ? 2'000'000 : 0, std::nullopt, false), TrackChannel::System});
        track_end_summary(meta, kStarted, ends);
        // Without samples the system track has no measures and would have no quality entry. One is
        // made just to hold the warning, and its empty vad shows that nothing was measured.
        ASSERT_TRUE(meta.tracks[1].quality) << c.name;
        EXPECT_EQ(meta.tracks[1].quality->warnings, c.warnings) << c.name;
        EXPECT_EQ(meta.tracks[1].quality->vad, c.system_measured ? "earshot" : "") << c.name;
        EXPECT_EQ(meta.tracks[0].quality->warnings, (std::vector<std::string>{"too-quiet"})) << c.name;
    }
    // A recording without a system track has nowhere to mark.
    RecordingMeta mic_only = two_tracks();
    // With no system entry the finding is passed over; no track may be added for it.
    mic_only.tracks.pop_back();
    TrackWriteResult mic = written(2'000'000, kStarted);
    mic.reported = {audio::QualityWarning::SystemSilent};
    std::vector<TrackEnd> ends;
    ends.push_back({mic, TrackChannel::Mic});
    track_end_summary(mic_only, kStarted, ends);
    EXPECT_EQ(mic_only.tracks.size(), 1u);
}

// A track as a writer that died mid-stream leaves it: the header of the last
// flush (none here) and more samples after it.
void write_stale_track(const std::filesystem::path& path, std::size_t samples) {
    std::filesystem::create_directories(path.parent_path());
    // 44 bytes of header and two per sample. The header, written over the front, says there is no
    // audio, so only the file size tells how many samples there are.
    std::string bytes(44 + 2 * samples, '\x01');
    audio::put_wav_header(reinterpret_cast<std::uint8_t*>(bytes.data()), 0);
    parlox::testing::write_file(path, bytes);
}

TEST(RepairFailedTracks, MendsTheFilesOfFailedWritersOnly) {
    LogCapture logs("info");
    TempDir dir;
    RecordingMeta meta = two_tracks();
    write_stale_track(track_file_path(dir.path(), TrackChannel::Mic), 1600);
    write_stale_track(track_file_path(dir.path(), TrackChannel::System), 800);
    std::vector<TrackEnd> ends;
    ends.push_back({std::unexpected(disk_full("mic")), TrackChannel::Mic});
    ends.push_back({std::unexpected(Error("the track was still being written after the stop")), TrackChannel::System,
                    true});
    repair_failed_tracks(dir.path(), meta, ends);
    // Worked out from the file: (3244 - 44) / 2 = 1600 samples.
    EXPECT_EQ(meta.tracks[0].samples, 1600u);
    EXPECT_EQ(meta.tracks[1].samples, 0u) << "a writer that may still write is not touched";
    auto header = parlox::testing::read_file(track_file_path(dir.path(), TrackChannel::System));
    // Offset 40 holds the data length in a 44-byte WAV header. A repair would have put 1600 bytes
    // there for the 800 samples; 0 means the file was left alone while its writer may still be
    // using it.
    EXPECT_EQ(audio::le_u32(reinterpret_cast<const std::uint8_t*>(header.data()) + 40), 0u);

    // A file that is no WAV at all is logged and left.
    parlox::testing::write_file(track_file_path(dir.path(), TrackChannel::Mic), "garbage");
    // A value no file here would give, so a failed repair that still changed the count would show.
    meta.tracks[0].samples = 5;
    repair_failed_tracks(dir.path(), meta, ends);
    EXPECT_EQ(meta.tracks[0].samples, 5u);
    EXPECT_TRUE(logs.contains(" WARN parlox::recording::recorder: could not repair " +
                              track_file_path(dir.path(), TrackChannel::Mic).string() + ": "))
        << logs.joined_messages();
}

TEST(UnfinishedTrackNames, NamesTheTracksThatTimedOutInOrder) {
    std::vector<TrackEnd> ends;
    ends.push_back({std::unexpected(Error("late")), TrackChannel::Mic, true});
    ends.push_back({written(1, kStarted), TrackChannel::System, false});
    EXPECT_EQ(unfinished_track_names(ends), (std::vector<std::string>{"microphone"}));
    // Only the timeout flag decides: this track has a good result and is still named once the flag
    // is set.
    ends[1].timed_out = true;
    EXPECT_EQ(unfinished_track_names(ends), (std::vector<std::string>{"microphone", "system audio"}));
    EXPECT_TRUE(unfinished_track_names({}).empty());
}

}  // namespace
}  // namespace parlox::recording
