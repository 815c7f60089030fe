// parloxd against faults below it: the private pulseaudio killed in the
// middle of a meeting or a dictation and started again at the same address,
// and a recordings folder on a small tmpfs that fills up during a meeting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "recording_daemon_fixture.hpp"
#include "audio/wav.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/eventually.hpp"
#include "support/wav_file.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using parlox::testing::read_file;
using recording::RecordingPhase;
using Steady = std::chrono::steady_clock;

double seconds_between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Where speech begins at or after `from` (in samples): the first 20 ms
// loud enough for espeak's words, none when there is none.
std::optional<std::size_t> first_loud(const std::vector<std::int16_t>& s, std::size_t from) {
    constexpr std::size_t kWindow = 320;
    for (std::size_t at = from; at + kWindow <= s.size(); at += kWindow / 2) {
        double sum = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) sum += double(s[i]) * s[i];
        if (std::sqrt(sum / kWindow) > 300.0) return at;
    }
    return std::nullopt;
}

// Where in a track (in seconds of the wall clock after `t0`) its speech
// starts after `after_s`, given the track's offset.
std::optional<double> speech_at(const fs::path& wav, const recording::TrackMeta& track, double after_s) {
    auto samples = parlox::testing::read_wav_file(wav);
    EXPECT_TRUE(samples) << samples.error().full_text();
    if (!samples) return std::nullopt;
    const double offset = double(track.offset_ms) / 1000.0;
    const double from = std::max(0.0, after_s - offset) * 16000.0;
    auto at = first_loud(*samples, static_cast<std::size_t>(from));
    if (!at) return std::nullopt;
    return offset + double(*at) / 16000.0;
}

class SoundServerRestart : public RecordingDaemonTest {
protected:
    // The sound server dies, and comes back at the same address `down` later
    // with its sinks, nullB the default before the daemon can reconnect (and
    // the players that keep them rendering).
    void restart_sound_server(std::chrono::milliseconds down) {
        players_.clear();
        pulse_->crash();
        std::this_thread::sleep_for(down);
        ASSERT_TRUE(pulse_->restart("nullB")) << pulse_->log();
        keep_running("nullA");
        keep_running("nullB");
    }
};

// Killed 5 s into a meeting and back 3 s later: both tracks record again,
// the outage is silence that keeps them on wall-clock time, so what is said
// after the restart sits where it was said; the record has a note per track
// and the user one notice.
TEST_F(SoundServerRestart, AMeetingKeepsBothTracksThroughARestartOfTheSoundServer) {
    keep_running("nullA");
    keep_running("nullB");
    start();
    sidecar_.reply_with(said("words"));
    const auto started = parlox({"recording", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err << log();
    const auto t0 = Steady::now();
    ASSERT_EQ(folders().size(), 1u);
    const fs::path folder = folders().back();

    play_and_wait(PARLOX_MIC_PHRASE, "nullA");
    std::this_thread::sleep_until(t0 + 5s);
    const auto lost = Steady::now();
    restart_sound_server(3s);
    ASSERT_TRUE(eventually(
        [&] {
            const std::string l = log();
            return l.find(": the microphone was lost for ") != std::string::npos &&
                   l.find(": the system audio was lost for ") != std::string::npos;
        },
        20s))
        << log();
    const Played mic_said = play_between(PARLOX_MIC_PHRASE, "nullA", t0);
    const Played system_said = play_between(PARLOX_SYSTEM_PHRASE, "nullB", t0);
    const auto stopped = parlox({"recording", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err << log();
    const double duration = seconds_between(t0, Steady::now());

    const auto meta = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(meta) << log();
    ASSERT_EQ(meta->tracks.size(), 2u);
    for (const auto& t : meta->tracks) {
        SCOPED_TRACE(recording::wire_name(t.kind));
        // The track runs on to the stop, less what a reopened stream still
        // held back then (seconds, on a loaded machine: the stop waits for one
        // period only). Whether the gap was filled shows below, in where the
        // phrase said after the restart sits.
        const double recorded = double(t.samples) / 16000.0 + double(t.offset_ms) / 1000.0;
        EXPECT_GT(recorded, duration - 4.0) << duration;
        EXPECT_LT(recorded, duration + 1.0) << duration;
        const Played said = t.kind == recording::TrackChannel::Mic ? mic_said : system_said;
        const auto heard = speech_at(folder / t.file, t, seconds_between(t0, lost) + 1.0);
        ASSERT_TRUE(heard) << "nothing after the restart";
        // A gap filled too short puts it early, one filled too long late.
        EXPECT_GE(*heard, said.earliest - 1.5) << "where it was said: played from " << said.asked << " to " << said.done;
        EXPECT_LE(*heard, said.latest + 1.5) << "where it was said: played from " << said.asked << " to " << said.done;
    }
    // One note per track, with the outage's length.
    std::vector<std::string> notes;
    for (const auto& e : meta->errors) {
        if (e.find(" was lost for ") != std::string::npos) notes.push_back(e);
    }
    ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(meta->errors);
    for (const std::string track : {"the microphone", "the system audio"}) {
        const auto it = std::find_if(notes.begin(), notes.end(), [&](const auto& n) { return n.starts_with(track); });
        ASSERT_NE(it, notes.end()) << track;
        EXPECT_TRUE(it->ends_with(" s (the sound server restarted)")) << *it;
        const int secs = std::stoi(it->substr(track.size() + std::string(" was lost for ").size()));
        EXPECT_GE(secs, 3) << *it;
        EXPECT_LE(secs, 8) << *it;
    }
    std::vector<std::string> lost_notices;
    for (const auto& b : notice_bodies()) {
        if (b.find(" was lost for ") != std::string::npos) lost_notices.push_back(b);
    }
    ASSERT_EQ(lost_notices.size(), 1u) << ::testing::PrintToString(notice_bodies());
    EXPECT_TRUE(lost_notices[0].starts_with("Recording: the ")) << lost_notices[0];
    EXPECT_TRUE(lost_notices[0].ends_with(" s (the sound server restarted)")) << lost_notices[0];
    const auto md = read_file(folder / (meta->id + ".md"));
    EXPECT_NE(md.find("words"), std::string::npos) << md;
}

// A dictation goes on through the restart: its clip holds what was said
// before and after, the outage as silence, and the user hears of the gap.
TEST_F(SoundServerRestart, ADictationKeepsWhatWasSaidOnBothSidesOfTheRestart) {
    keep_running("nullA");
    keep_running("nullB");
    general_ = "backend = \"asr-sidecar\"\nhistory = true\n";
    start();
    parlox::testing::FakeHttpServer::Reply text;
    text.body = R"({"text": "before and after the restart"})";
    sidecar_.reply_with(text);
    const auto toggled = parlox({"toggle"});
    ASSERT_EQ(toggled.exit_code, 0) << toggled.out << toggled.err << log();
    const auto t0 = Steady::now();
    const Played first = play_between(PARLOX_MIC_PHRASE, "nullA", t0);
    std::this_thread::sleep_until(t0 + 4s);
    const auto lost = Steady::now();
    restart_sound_server(3s);
    ASSERT_TRUE(eventually([&] { return log().find("recording the microphone from nullA.monitor again") != std::string::npos; },
                           20s))
        << log();
    const Played second = play_between(PARLOX_MIC_PHRASE, "nullA", t0);
    // Twice more before the stop, which takes only the period in flight: a
    // loaded sound server hands the reopened stream its audio late (in
    // blocks of up to 2 s while it is the monitor's first client), and the
    // phrase the test looks for must be in by then, as the first one was.
    play_and_wait(PARLOX_MIC_PHRASE, "nullA");
    play_and_wait(PARLOX_MIC_PHRASE, "nullA");
    const auto stopped = parlox({"toggle"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err << log();

    ASSERT_TRUE(sidecar_.wait_for_requests(1, 20s)) << log();
    const auto requests = sidecar_.requests();
    const auto file = std::find_if(requests.front().parts.begin(), requests.front().parts.end(),
                                   [](const auto& p) { return p.name == "file"; });
    ASSERT_NE(file, requests.front().parts.end());
    const std::vector<std::uint8_t> bytes(file->data.begin(), file->data.end());
    auto header = audio::read_wav_header(bytes);
    ASSERT_TRUE(header) << header.error().full_text();
    auto clip = audio::read_wav_i16(bytes, *header);
    ASSERT_TRUE(clip) << clip.error().full_text();
    // Both phrases, the second as far after the first as it was said: the
    // outage between them is silence, not missing.
    const auto before = first_loud(*clip, 0);
    ASSERT_TRUE(before) << "what was said before\n" << log();
    const auto after = first_loud(*clip, *before + static_cast<std::size_t>(seconds_between(t0, lost) * 16000.0));
    ASSERT_TRUE(after) << "what was said after the restart: a clip of " << double(clip->size()) / 16000.0
                       << " s, the first phrase at " << double(*before) / 16000.0 << " s, the restart at "
                       << seconds_between(t0, lost) << " s\n"
                       << log();
    const double apart = double(*after - *before) / 16000.0;
    const std::string played = "played from " + std::to_string(first.asked) + " to " + std::to_string(first.done) +
                               ", then from " + std::to_string(second.asked) + " to " + std::to_string(second.done);
    EXPECT_GE(apart, second.earliest - first.latest - 1.5) << played;
    EXPECT_LE(apart, second.latest - first.earliest + 1.5) << played;

    EXPECT_TRUE(eventually([&] {
        for (const auto& b : notice_bodies()) {
            if (b.starts_with("Dictation: the microphone was lost for ") &&
                b.ends_with(" s (the sound server restarted); what was captured is kept")) {
                return true;
            }
        }
        return false;
    })) << ::testing::PrintToString(notice_bodies());
    EXPECT_TRUE(eventually([&] {
        return read_file(home_.root() / "data/parlox/history.jsonl").find("before and after the restart") !=
               std::string::npos;
    })) << log();
}

// A tmpfs the test mounts over the recordings folder and unmounts again.
class SmallDisk {
public:
    explicit SmallDisk(fs::path at, std::uint64_t bytes) : at_(std::move(at)) {
        fs::create_directories(at_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Fills what is left with one file; its removal frees the space again.
    bool fill() {
        const fs::path file = at_ / "filler";
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) return false;
        std::vector<char> block(1 << 16, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        return true;
    }
    void free_up() { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

class FullDisk : public RecordingDaemonTest {
protected:
    void SetUp() override {
        RecordingDaemonTest::SetUp();
        if (IsSkipped()) return;
        // A start needs 100 MB free.
        disk_.emplace(root(), 110'000'000);
        if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk_->why() << "); run as root";
    }
    void TearDown() override {
        RecordingDaemonTest::TearDown();
        disk_.reset();
    }

    // A meeting whose disk fills while it records: what was said before the
    // disk filled, then the stop; the recording's folder.
    fs::path record_until_the_disk_is_full() {
        keep_running("nullA");
        keep_running("nullB");
        start();
        const auto started = parlox({"recording", "start"});
        EXPECT_EQ(started.exit_code, 0) << started.out << started.err << log();
        auto played = pulse_->play(PARLOX_MIC_PHRASE, "nullA");
        EXPECT_TRUE(played->wait(20s));
        played = pulse_->play(PARLOX_SYSTEM_PHRASE, "nullB");
        EXPECT_TRUE(played->wait(20s));
        EXPECT_TRUE(disk_->fill());
        EXPECT_TRUE(noticed("Recording: the disk is full, the microphone is no longer being saved"))
            << ::testing::PrintToString(notice_bodies()) << log();
        const auto stopped = parlox({"recording", "stop"});
        EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err << log();
        EXPECT_NE(stopped.err.find("free some disk space; parlox will finish the recording"), std::string::npos)
            << stopped.err;
        EXPECT_TRUE(noticed("Recording stopped, but the disk is full: free some disk space; parlox will finish the "
                            "recording"))
            << ::testing::PrintToString(notice_bodies());
        return folders().empty() ? fs::path() : folders().front();
    }
    // What was said before the disk filled is in the tracks.
    void expect_the_speech_kept(const recording::RecordingMeta& meta, const fs::path& folder) {
        ASSERT_EQ(meta.tracks.size(), 2u);
        for (const auto& t : meta.tracks) {
            SCOPED_TRACE(recording::wire_name(t.kind));
            EXPECT_GT(t.samples, 16000u) << "the audio up to the full disk";
            EXPECT_TRUE(speech_at(folder / t.file, t, 0.0)) << "the phrase said before it filled";
        }
    }

    std::optional<SmallDisk> disk_;
};

// Room comes back while parloxd runs: the record is written within seconds
// and the recording transcribed as if nothing had happened.
TEST_F(FullDisk, TheStopWaitsForRoomAndThenFinishesTheRecording) {
    sidecar_.reply_with(said("kept through a full disk"));
    const fs::path folder = record_until_the_disk_is_full();
    ASSERT_FALSE(folder.empty());
    const auto status = parlox({"recording", "status"});
    EXPECT_NE(status.out.find(folder.filename().string()), std::string::npos) << "queued: " << status.out;
    disk_->free_up();
    const auto done = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    EXPECT_EQ(done->end_reason, recording::RecordingEndReason::Stopped);
    expect_the_speech_kept(*done, folder);
    EXPECT_TRUE(noticed("Recording saved. Transcribing...")) << ::testing::PrintToString(notice_bodies());
    EXPECT_NE(read_file(folder / (done->id + ".md")).find("kept through a full disk"), std::string::npos);
}

// parloxd stopped before room came back: the next start finds the record
// still `recording` and finishes it from the tracks on disk.
TEST_F(FullDisk, TheNextStartFinishesARecordingTheFullDiskLeftUnwritten) {
    sidecar_.reply_with(said("kept through a restart"));
    const fs::path folder = record_until_the_disk_is_full();
    ASSERT_FALSE(folder.empty());
    (void)log();
    daemon_->signal(SIGTERM);
    daemon_->stop();
    daemon_.reset();
    disk_->free_up();
    start();
    const auto done = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    EXPECT_NE(done->status, RecordingPhase::Recording);
    expect_the_speech_kept(*done, folder);
    EXPECT_NE(read_file(folder / (done->id + ".md")).find("kept through a restart"), std::string::npos);
}

}  // namespace
}  // namespace parlox::daemon::testing
