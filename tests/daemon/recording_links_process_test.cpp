// Links planted in recording folders, at process level: `.cache`, `audio` and
// the transcript point outside the store. Through parloxd's start (recovery
// and the retention sweep), `parlox recording retry` (processing with the
// sidecar back end and the diarization sidecar, fakes on 127.0.0.1) and a
// restart, nothing outside changes, and each record says why its link was
// refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "daemon_fixture.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/diarization_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"
#include "support/tree_snapshot.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using parlox::testing::FakeHttpServer;
using recording::RecordingMeta;
using recording::RecordingPhase;

// The files outside by size and hash: a failure prints no audio.
std::map<std::string, std::string> snapshot_of(const fs::path& dir) {
    return parlox::testing::tree_snapshot(dir, parlox::testing::SnapshotFiles::Digest);
}

constexpr const char* kRefused = " is a symbolic link; links inside parlox's own folders are not followed";

bool has_note(const RecordingMeta& m, const std::string& text) {
    for (const std::string& e : m.errors) {
        if (e == text) return true;
    }
    return false;
}

class RecordingLinksProcess : public ::testing::Test {
protected:
    void SetUp() override {
        asr_.reply_by([](const FakeHttpServer::Request& r) {
            return parlox::testing::energy_segments_reply(r, {"Good morning", "Right, the budget."}, 1000);
        });
        diarizer_.reply_by([](const FakeHttpServer::Request& r) { return parlox::testing::energy_turns_reply(r, 2, 1000); });
        fs::create_directories(home_.root() / "config/parlox");
        parlox::testing::write_file(home_.root() / "config/parlox/config.toml",
                                    "[general]\nnotify = false\n[audio]\nvad = \"rms\"\n"
                                    "[recording]\nbackend = \"asr-sidecar\"\naudio_retention_days = 1\n"
                                    "diarization_url = \"" + diarizer_.url("/diarize") + "\"\n"
                                    "[asr-sidecar]\nurl = \"" + asr_.url("/transcribe") + "\"\n");
    }
    void TearDown() override {
        if (daemon_) stop_parloxd(*daemon_);
        // Whatever the test saw before it stopped, nothing outside changed.
        if (before_) {
            EXPECT_EQ(snapshot_of(outside_.path()), *before_) << seen_;
        }
    }

    fs::path root() const { return home_.root() / "data/parlox/recordings"; }
    // A stopped recording in `status` with speech on both tracks, made `ago`
    // (three days: old enough for the sweep).
    fs::path stored(RecordingPhase status, std::chrono::hours ago = std::chrono::hours(0)) {
        return parlox::testing::stopped_recording(root(), parlox::testing::tone_bursts(1, 1000, 3000),
                                                  parlox::testing::tone_bursts(2, 1000, 1500), status, ago)
            .folder;
    }
    // Moves `name` of the folder (its own copy kept) to `outside`/`as` and
    // leaves a link to it in its place.
    void link_out(const fs::path& folder, const std::string& name, const std::string& as) {
        const fs::path target = outside_ / as;
        if (fs::exists(folder / name)) {
            fs::rename(folder / name, target);
        } else {
            fs::create_directories(target);
        }
        fs::create_symlink(target, folder / name);
    }
    void start() {
        daemon_ = start_parloxd(home_.env("info"));
        ASSERT_TRUE(wait_until_serving(home_.socket(), 20s)) << log();
    }
    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args, home_.parlox_env(), 40s);
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }
    std::string log() {
        if (daemon_) seen_ += daemon_->read_all_stdout(200ms);
        return seen_;
    }
    std::optional<RecordingMeta> once(const fs::path& folder, const std::function<bool(const RecordingMeta&)>& done) {
        std::optional<RecordingMeta> meta;
        eventually(
            [&] {
                auto m = recording::load_meta(folder);
                if (m) meta = *m;
                return m && done(*m);
            },
            60s);
        if (!meta || !done(*meta)) return std::nullopt;
        return meta;
    }
    std::optional<RecordingMeta> failed(const fs::path& folder) {
        return once(folder, [](const RecordingMeta& m) { return m.status == RecordingPhase::Failed; });
    }

    FakeHttpServer asr_;
    FakeHttpServer diarizer_;
    DaemonHome home_;
    parlox::testing::TempDir outside_;
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
    std::string seen_;
    std::optional<std::map<std::string, std::string>> before_;  // what is outside, once planted
};

TEST_F(RecordingLinksProcess, NothingOutsideTheStoreChangesAndTheRecordsSayWhy) {
    // Retried: `.cache` and the transcript are links, the first to a folder
    // with files and a folder in it, the other to a file.
    const fs::path notes = stored(RecordingPhase::Failed);
    const std::string notes_id = notes.filename().string();
    fs::create_directories(outside_ / "cache" / "kept");
    parlox::testing::write_file(outside_ / "cache" / "mine.txt", "mine");
    parlox::testing::write_file(outside_ / "cache" / "kept" / "deep.txt", "deeper");
    fs::create_symlink(outside_ / "cache", notes / ".cache");
    parlox::testing::write_file(outside_ / "notes.md", "my own notes\n");
    fs::create_symlink(outside_ / "notes.md", notes / (notes_id + ".md"));

    // Retried: `audio` links to a folder of WAVs whose headers are wrong, as a
    // repair would rewrite them.
    const fs::path tracks = stored(RecordingPhase::Failed);
    for (const char* name : {"mic.wav", "system.wav"}) {
        std::string bytes = parlox::testing::read_file(tracks / "audio" / name);
        bytes.replace(40, 4, std::string(4, '\0'));
        parlox::testing::write_file(tracks / "audio" / name, bytes);
    }
    link_out(tracks, "audio", "tracks");

    // Interrupted while processing: found again at the start.
    const fs::path interrupted = stored(RecordingPhase::Processing);
    link_out(interrupted, "audio", "interrupted-audio");
    link_out(interrupted, ".cache", "interrupted-cache");
    parlox::testing::write_file(outside_ / "interrupted-cache" / "system-0000000000000000.json", "{}");

    // Done long ago: the sweep takes its audio.
    const fs::path old = stored(RecordingPhase::Done, std::chrono::hours(24 * 3));
    link_out(old, "audio", "old-audio");
    link_out(old, ".cache", "old-cache");
    parlox::testing::write_file(outside_ / "old-cache" / "mic-0000000000000000.json", "{}");

    before_ = snapshot_of(outside_.path());
    ASSERT_GT(before_->size(), 10u);

    start();
    const std::string cache_note = "nothing was cached and the speaker echo was not removed: ";
    auto recovered = failed(interrupted);
    ASSERT_TRUE(recovered) << log();
    EXPECT_EQ(recovered->error, "no recorded audio found for recording " + interrupted.filename().string()) << log();
    EXPECT_TRUE(has_note(*recovered, cache_note + (interrupted / ".cache").string() + kRefused)) << log();
    for (const char* track : {"mic", "system"}) {
        EXPECT_TRUE(has_note(*recovered, std::string("audio/") + track + ".wav track could not be repaired: " +
                                             (interrupted / "audio").string() + kRefused))
            << track << "\n" << log();
        EXPECT_TRUE(has_note(*recovered, std::string(track) + " audio missing: " + (interrupted / "audio").string() + kRefused))
            << track << "\n" << log();
    }
    auto swept = once(old, [](const RecordingMeta& m) { return m.audio_deleted; });
    ASSERT_TRUE(swept) << log();
    // The links are gone from the folder; what they pointed to is not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old / "audio")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(old / ".cache")));

    const std::size_t asked_before = asr_.requests().size();
    ASSERT_EQ(parlox({"recording", "retry", notes_id}).exit_code, 0) << log();
    auto refused_md = failed(notes);
    ASSERT_TRUE(refused_md) << log();
    const fs::path md = notes / (notes_id + ".md");
    EXPECT_EQ(refused_md->error, "failed to write " + md.string() + ": " + md.string() + kRefused) << log();
    EXPECT_TRUE(has_note(*refused_md, cache_note + (notes / ".cache").string() + kRefused)) << log();
    // It was transcribed, and separated; only its files were refused.
    EXPECT_GT(asr_.requests().size(), asked_before);
    EXPECT_FALSE(diarizer_.requests().empty());

    ASSERT_EQ(parlox({"recording", "retry", tracks.filename().string()}).exit_code, 0) << log();
    auto refused_audio = failed(tracks);
    ASSERT_TRUE(refused_audio) << log();
    EXPECT_EQ(refused_audio->error, "no recorded audio found for recording " + tracks.filename().string());
    EXPECT_TRUE(has_note(*refused_audio, "mic audio missing: " + (tracks / "audio").string() + kRefused)) << log();

    // The readers refuse the transcript link too.
    const auto shown = parlox({"recording", "show", notes_id});
    EXPECT_NE(shown.exit_code, 0);
    EXPECT_EQ(shown.err, "error: failed to read " + md.string() + ": " + md.string() + kRefused + "\n");

    // A restart, with one more recording for its sweep to take, so that the
    // sweep is known to have run.
    seen_ += stop_parloxd(*daemon_);
    daemon_.reset();
    const fs::path later = stored(RecordingPhase::Done, std::chrono::hours(24 * 3));
    start();
    ASSERT_TRUE(once(later, [](const RecordingMeta& m) { return m.audio_deleted; })) << log();
    // The retried ones keep their links, which still point where they did.
    EXPECT_TRUE(fs::is_symlink(tracks / "audio"));
    EXPECT_TRUE(fs::is_symlink(notes / ".cache"));
}

TEST_F(RecordingLinksProcess, AHardLinkedTrackIsNotRepairedInPlaceAndTheRecordSaysWhy) {
    // The mic track is a second name of a WAV outside whose header is wrong,
    // as a repair would rewrite it.
    const fs::path folder = stored(RecordingPhase::Failed);
    const fs::path mic = folder / "audio" / "mic.wav";
    std::string bytes = parlox::testing::read_file(mic);
    bytes.replace(40, 4, std::string(4, '\0'));
    parlox::testing::write_file(outside_ / "mine.wav", bytes);
    fs::remove(mic);
    fs::create_hard_link(outside_ / "mine.wav", mic);
    before_ = snapshot_of(outside_.path());

    start();
    ASSERT_EQ(parlox({"recording", "retry", folder.filename().string()}).exit_code, 0) << log();
    auto retried = once(folder, [](const RecordingMeta& m) {
        return m.status == RecordingPhase::Done || m.status == RecordingPhase::Failed;
    });
    ASSERT_TRUE(retried) << log();
    EXPECT_TRUE(has_note(*retried, "audio/mic.wav track could not be repaired: failed to open " + mic.string() + ": " +
                                       mic.string() +
                                       " has 2 hard links; a file inside parlox's own folders that has other names "
                                       "is not rewritten"))
        << ::testing::PrintToString(retried->errors) << "\n" << log();
    EXPECT_EQ(parlox::testing::read_file(outside_ / "mine.wav"), bytes);
}

}  // namespace
}  // namespace parlox::daemon::testing
