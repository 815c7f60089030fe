// The audio retention sweep at a fixed time: which finished recordings lose
// their audio and caches, and which keep them.
#include "daemon/recording/retention.hpp"

#include <gtest/gtest.h>

#include "recording/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recording::RecordingMeta;
using recording::RecordingPhase;

// A fixed noon, from which each age is subtracted. The ages are therefore exact, and a limit can
// be tested right at its edge.
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + 12h;

// One recording to be put on disk. The table below fills it by position, so the order of the
// fields matters.
struct Stored {
    std::string id;
    RecordingPhase status = RecordingPhase::Done;
    // Left empty, the record gets no end and the sweep has to go by its start.
    std::optional<std::chrono::system_clock::duration> ended_ago;
    // Far beyond the 7 days used below. A recording that ended 6 d 23 h ago but began 30 days ago
    // would be swept if its start were taken by mistake.
    std::chrono::system_clock::duration started_ago = std::chrono::hours(24 * 30);
    bool with_audio = true;
};

fs::path store(const fs::path& root, const Stored& s) {
    const fs::path folder = root / s.id;
    RecordingMeta meta;
    meta.id = s.id;
    meta.status = s.status;
    meta.started_at = recording::Time::local(kNow - s.started_ago);
    if (s.ended_ago) meta.ended_at = recording::Time::local(kNow - *s.ended_ago);
    fs::create_directories(folder);
    // Audio and cache are made together because the sweep has to remove both.
    if (s.with_audio) {
        fs::create_directories(folder / "audio");
        parlox::testing::write_file(folder / "audio" / "mic.wav", "RIFF");
        fs::create_directories(folder / ".cache");
        parlox::testing::write_file(folder / ".cache" / "diarization-mic.json", "{}");
    }
    // The transcript is written in each case, as it must outlive the audio.
    parlox::testing::write_file(folder / (s.id + ".md"), "# transcript\n");
    EXPECT_TRUE(recording::save_meta(folder, meta));
    return folder;
}

TEST(AudioRetention, FinishedRecordingsLoseTheirAudioOnceOldEnough) {
    struct Case {
        const char* name;
        // 64 bits wide, for the huge limit in the last case.
        std::int64_t days;
        Stored stored;
        bool swept;
    };
    // The limit is reached at equality: with 7 days, 6 d 23 h is kept and exactly 7 d is swept.
    // The last limit is about 9.2e18 seconds, while 64 bits of nanoseconds end near 106,751 days.
    // It must mean "keep" and not wrap round to a small or negative age.
    const std::vector<Case> cases = {
        {"minus one keeps everything", -1, {"a", RecordingPhase::Done, 400 * 24h}, false},
        {"zero deletes at the next sweep", 0, {"b", RecordingPhase::Done, 0h}, true},
        {"6 d 23 h is young enough", 7, {"c", RecordingPhase::Done, 6 * 24h + 23h}, false},
        {"exactly 7 d is old enough", 7, {"d", RecordingPhase::Done, 7 * 24h}, true},
        {"no end: aged from the start", 7, {"e", RecordingPhase::Done, std::nullopt, 8 * 24h}, true},
        {"no end and a young start", 7, {"f", RecordingPhase::Done, std::nullopt, 24h}, false},
        {"failed keeps its audio for a retry", 0, {"g", RecordingPhase::Failed, 400 * 24h}, false},
        {"waiting keeps its audio", 0, {"h", RecordingPhase::Waiting, 400 * 24h}, false},
        {"processing keeps its audio", 0, {"i", RecordingPhase::Processing, 400 * 24h}, false},
        {"a missing audio folder is still marked", 0, {"j", RecordingPhase::Done, 24h, {}, false}, true},
        {"a limit past what seconds hold keeps", 106'751'991'167'000, {"k", RecordingPhase::Done, 400 * 24h}, false},
    };
    // Each case has a folder and a book of its own, so a sweep sees just the one recording.
    for (const Case& c : cases) {
        parlox::testing::TempDir tmp;
        RecordingBook book;
        const fs::path folder = store(tmp.path(), c.stored);
        const auto swept = sweep_audio(tmp.path(), c.days, kNow, book);
        EXPECT_EQ(swept, c.swept ? std::vector<fs::path>{folder} : std::vector<fs::path>{}) << c.name;
        // Loaded again from disk, since the mark has to be saved and not merely reported in the
        // returned list.
        auto meta = recording::load_meta(folder);
        ASSERT_TRUE(meta) << c.name;
        EXPECT_EQ(meta->audio_deleted, c.swept) << c.name;
        // Without audio to begin with, the folder is absent either way; there only the mark above
        // shows that the sweep took it.
        EXPECT_EQ(fs::exists(folder / "audio"), !c.swept && c.stored.with_audio) << c.name;
        EXPECT_EQ(fs::exists(folder / ".cache"), !c.swept && c.stored.with_audio) << c.name;
        EXPECT_TRUE(fs::exists(folder / (c.stored.id + ".md"))) << c.name;
    }
}

TEST(AudioRetention, AClaimedRecordingWaitsForALaterSweep) {
    parlox::testing::LogCapture log;
    parlox::testing::TempDir tmp;
    RecordingBook book;
    const fs::path folder = store(tmp.path(), {"busy", RecordingPhase::Done, 30 * 24h});
    {
        // The claim lasts until the end of this block. Inside it the recording is old enough but
        // held, so the sweep skips it and logs that.
        auto claim = book.claim_for_rewrite("busy");
        ASSERT_TRUE(claim);
        EXPECT_TRUE(sweep_audio(tmp.path(), 7, kNow, book).empty());
        EXPECT_EQ(log.count("recording busy is busy; its audio is swept later"), 1u);
        EXPECT_TRUE(fs::exists(folder / "audio"));
    }
    // The claim is gone with its block, and the same call now succeeds: a skipped recording loses
    // nothing but time.
    EXPECT_EQ(sweep_audio(tmp.path(), 7, kNow, book), std::vector<fs::path>{folder});
    EXPECT_TRUE(sweep_audio(tmp.path(), 7, kNow, book).empty()) << "a swept recording is passed by";
}

}  // namespace
}  // namespace parlox::daemon
