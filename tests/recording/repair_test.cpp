// A recording made ready for another transcription: track lengths from the
// files, the end of a killed recording, the attempt limit, a retry's options.
#include "recording/repair.hpp"

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "recording/store.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"

namespace parlox::recording {
namespace {

namespace fs = std::filesystem;

struct Folder {
    parlox::testing::TempDir tmp;
    fs::path folder = tmp / "2026-03-01_0930_x";

    explicit Folder(RecordingMeta meta) {
        meta.id = folder.filename().string();
        fs::create_directories(folder / "audio");
        EXPECT_TRUE(save_meta(folder, meta));
    }
};

RecordingMeta with_tracks(RecordingPhase status, std::uint32_t attempts) {
    RecordingMeta meta;
    meta.status = status;
    meta.attempts = attempts;
    for (const auto kind : {TrackChannel::Mic, TrackChannel::System}) {
        TrackMeta t;
        t.kind = kind;
        t.file = kind == TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
        meta.tracks.push_back(t);
    }
    return meta;
}

TEST(RepairRecording, AKilledRecordingGetsItsLengthsAndEnd) {
    Folder f(with_tracks(RecordingPhase::Recording, 0));
    parlox::testing::write_track_file(f.folder / "audio/mic.wav", std::vector<std::int16_t>(32000, 7));
    auto repaired = repair_recording(f.folder, std::nullopt);
    ASSERT_TRUE(repaired) << repaired.error().full_text();
    EXPECT_EQ(repaired->status, RecordingPhase::Processing);
    EXPECT_EQ(repaired->end_reason, std::optional(RecordingEndReason::Recovered));
    EXPECT_TRUE(repaired->ended_at);
    EXPECT_EQ(repaired->tracks[0].samples, 32000u);
    EXPECT_EQ(repaired->tracks[1].samples, 0u) << "a missing file is skipped";
    EXPECT_TRUE(repaired->errors.empty());
    EXPECT_EQ(load_meta(f.folder)->status, RecordingPhase::Processing);
}

TEST(RepairRecording, ThreeInterruptedAttemptsFailUnlessTheUserRetries) {
    Folder f(with_tracks(RecordingPhase::Processing, 3));
    auto interrupted = repair_recording(f.folder, std::nullopt);
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->status, RecordingPhase::Failed);
    EXPECT_EQ(interrupted->error, std::optional<std::string>("processing was interrupted 3 times; retry with parlox "
                                                             "recording retry " + interrupted->id));
    ipc::RecordingOptions options;
    options.language = "de";
    auto retried = repair_recording(f.folder, options);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, RecordingPhase::Processing);
    EXPECT_EQ(retried->attempts, 0u);
    EXPECT_FALSE(retried->error);
    EXPECT_EQ(retried->mic_language, std::optional<std::string>("de"));
    EXPECT_EQ(retried->system_language, std::optional<std::string>("de"));
}

TEST(RepairRecording, ATrackThatCannotBeMendedIsANoteAndOnlyTrackFilesAreTouched) {
    RecordingMeta meta = with_tracks(RecordingPhase::Failed, 1);
    meta.tracks[1].file = "../outside.wav";
    Folder f(meta);
    parlox::testing::write_file(f.folder / "audio/mic.wav", "not a wav file at all, but long enough to look");
    parlox::testing::write_file(f.tmp / "outside.wav", "untouched");
    auto repaired = repair_recording(f.folder, ipc::RecordingOptions{});
    ASSERT_TRUE(repaired) << repaired.error().full_text();
    ASSERT_EQ(repaired->errors.size(), 2u);
    EXPECT_TRUE(repaired->errors[0].starts_with("audio/mic.wav track could not be repaired: ")) << repaired->errors[0];
    EXPECT_EQ(repaired->errors[1], "../outside.wav track could not be repaired: not a track file of this recording");
    EXPECT_EQ(parlox::testing::read_file(f.tmp / "outside.wav"), "untouched");
}

}  // namespace
}  // namespace parlox::recording
