// A meeting survives parloxd: killed with SIGKILL while recording or while
// transcribing, stopped with SIGTERM or SIGINT, restarted for a profile
// switch, and started again over recordings that wait for the network. The
// microphone is nullA's monitor, the system audio the default sink's (nullB),
// the recording back end the fake ASR sidecar, notices on a private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recording_daemon_fixture.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/tone_track.hpp"
#include "support/wav_file.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using parlox::testing::FakeHttpServer;
using parlox::testing::loud_span;
using parlox::testing::write_file;
using recording::RecordingEndReason;
using recording::RecordingMeta;
using recording::RecordingPhase;
using Clock = std::chrono::steady_clock;

// Adds what the survival tests need beyond a live recording: killing the daemon without warning,
// and writing recordings to disk in the state an earlier process could have left them.
class RecordingSurvival : public RecordingDaemonTest {
protected:
    // SIGKILL cannot be caught, so the daemon gets no chance to save anything. The wait makes sure
    // the process is gone before a test reads its files or starts the next one. A failed ASSERT in
    // here ends only this helper, not the calling test.
    void kill_daemon() {
        daemon_->signal(SIGKILL);
        ASSERT_TRUE(daemon_->wait(10s));
        log();
    }
    bool logged(const std::string& text, std::chrono::milliseconds limit = 60s) {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // An answer that does not come while the test runs.
    static FakeHttpServer::Reply held() {
        FakeHttpServer::Reply r = said("too late");
        r.silence = 300s;
        return r;
    }
    // A stopped recording of a tone, `status` as given, made on disk.
    fs::path crafted(const std::string& id, RecordingPhase status) {
        // The recording has a mic track only, so one transcription request is enough to finish it.
        // The sample count and the end time are filled in as after an orderly stop, which leaves
        // nothing to repair.
        const fs::path dir = root() / id;
        const auto tone = parlox::testing::tone_bursts(2, 1500, 500);
        parlox::testing::write_track_file(dir / "audio/mic.wav", tone);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        const auto now = recording::Time::local(std::chrono::system_clock::now());
        RecordingMeta meta = recording::started_recording_meta(id, std::nullopt, now);
        meta.status = status;
        meta.ended_at = now;
        meta.end_reason = RecordingEndReason::Stopped;
        recording::TrackMeta mic;
        mic.kind = recording::TrackChannel::Mic;
        mic.file = "audio/mic.wav";
        mic.samples = tone.size();
        meta.tracks.push_back(mic);
        EXPECT_TRUE(recording::save_meta(dir, meta));
        return dir;
    }
    // Turns a crafted recording into one that waits for the network. Both spans count back from
    // now: 25h and 60s mean that the first try failed 25 hours ago and the latest a minute ago.
    // The first decides whether the daemon gives up.
    fs::path waiting(const std::string& id, std::chrono::seconds since, std::chrono::seconds last_try) {
        const fs::path dir = crafted(id, RecordingPhase::Waiting);
        auto meta = recording::load_meta(dir);
        EXPECT_TRUE(meta);
        const auto now = std::chrono::system_clock::now();
        meta->network_wait = recording::NetworkWait{recording::Time::local(now - since), 3,
                                                    recording::Time::local(now - last_try)};
        // The text matters: when the daemon gives up, it repeats this stored error after its own
        // message.
        meta->error = "could not reach the transcription service after 110 s of retries: Connection refused";
        EXPECT_TRUE(recording::save_meta(dir, *meta));
        return dir;
    }
};

// Tracks hold 16000 samples a second, so 24000 samples are 1.5 s.
double seconds(std::size_t samples) { return double(samples) / 16000.0; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The data length the header declares.
std::uint32_t declared_bytes(const fs::path& wav) {
    // In a plain 44-byte WAV header the length of the data is in bytes 40 to 43, lowest byte
    // first. The loop therefore goes from the last byte down. Bytes 00 7D 00 00 give 0x7D00, or
    // 32000, one second of 16-bit audio at 16 kHz. The cast to unsigned char keeps a byte above
    // 0x7F from being sign-extended over the others.
    std::ifstream in(wav, std::ios::binary);
    char header[44] = {};
    in.read(header, 44);
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header[40 + i]);
    return n;
}

// The time is read with stat and turned into a system_clock value, so it can be compared directly
// with the metadata's times. The nanoseconds are kept, because one check allows a difference of
// only 1 ms.
std::chrono::system_clock::time_point mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The daemon is killed in the middle of a recording. The next start has to find the true length
// from the files, set an end time, and transcribe both tracks with their place in time intact.
TEST_F(RecordingSurvival, AKilledRecordingIsRepairedAndTranscribedAtTheNextStart) {
    keep_running("nullA");
    keep_running("nullB");
    start();
    // The devices opened at some moment between this time and `opened`. The two serve as the outer
    // and inner limits for the track lengths checked further down.
    const auto asked = Clock::now();
    const auto started = parlox({"recording", "start", "--title", "Crash test"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err << log();
    const auto opened = Clock::now();
    ASSERT_EQ(folders().size(), 1u);
    const fs::path folder = folders().front();
    const std::string id = folder.filename().string();
    EXPECT_TRUE(id.ends_with("_crash-test")) << id;

    const Played mic_said = play_between(PARLOX_MIC_PHRASE, "nullA", opened);
    const Played system_said = play_between(PARLOX_SYSTEM_PHRASE, "nullB", opened);
    std::this_thread::sleep_for(1s);  // the scenario: the kill comes a second later
    // Two clocks are read at the same moment: wall time to compare with the files' modification
    // times, steady time to measure how long the recording ran.
    const auto kill_wall = std::chrono::system_clock::now();
    const auto kill_at = Clock::now();
    kill_daemon();
    const auto killed = Clock::now();

    // This state has to be read before the restart, because the repair changes both the metadata
    // and the audio files.
    auto before = recording::load_meta(folder);
    ASSERT_TRUE(before) << before.error().full_text();
    EXPECT_EQ(before->status, RecordingPhase::Recording);
    std::chrono::system_clock::time_point newest{};
    for (const char* file : {"audio/mic.wav", "audio/system.wav"}) {
        SCOPED_TRACE(file);
        // The writer updates the header every 2 s: it never claims more than
        // the file holds, and usually less.
        EXPECT_LE(declared_bytes(folder / file), fs::file_size(folder / file) - 44);
        newest = std::max(newest, mtime_of(folder / file));
    }
    // Audio already handed to the kernel survives the death of the process. At most the last half
    // second may be missing.
    EXPECT_LT(seconds(kill_wall - newest), 0.5) << "the writers handed their audio to the system until the kill";

    // The answers must be ready before the daemon starts, since it takes up the interrupted
    // recording by itself.
    sidecar_.queue(said("Good morning from the microphone"));
    sidecar_.queue(said("And this is the meeting"));
    start();
    EXPECT_TRUE(logged("resuming interrupted recording " + id + " (Some(Recovered))")) << log();
    const auto done = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    EXPECT_TRUE(fs::exists(folder / (id + ".md")));
    EXPECT_EQ(done->end_reason, RecordingEndReason::Recovered);
    ASSERT_TRUE(done->ended_at);
    // Nobody recorded when the meeting ended, so the latest write to either track stands in for
    // it.
    EXPECT_LT(std::chrono::abs(done->ended_at->time - newest), 1ms);
    ASSERT_EQ(done->tracks.size(), 2u);
    // The tracks run from their open to the kill, less what the writers had
    // not handed over yet.
    const double recorded_wall = seconds(kill_at - opened);
    for (const auto& t : done->tracks) {
        SCOPED_TRACE(t.file);
        // After the repair the count comes from the file itself and not from the old header: the
        // size less 44 bytes, at 2 bytes a sample. A file of 320044 bytes holds 160000 samples, or
        // 10 s.
        EXPECT_EQ(t.samples, (fs::file_size(folder / t.file) - 44) / 2);
        EXPECT_GT(seconds(t.samples), recorded_wall - 0.5) << recorded_wall;
        EXPECT_LT(seconds(t.samples), seconds(killed - asked) + 0.1) << recorded_wall;
    }
    const auto mic = parlox::testing::read_wav_file(folder / "audio/mic.wav");
    const auto system = parlox::testing::read_wav_file(folder / "audio/system.wav");
    ASSERT_TRUE(mic && system);
    // The loud part of each track shows where its phrase lies, so a track that was shifted or
    // padded by the repair would be noticed.
    const auto mic_loud = loud_span(*mic);
    const auto system_loud = loud_span(*system);
    ASSERT_TRUE(mic_loud && system_loud) << "no phrase heard";
    // Each where it played, from the track's open.
    for (const auto& [loud, said] : {std::pair{*mic_loud, mic_said}, std::pair{*system_loud, system_said}}) {
        EXPECT_GE(loud.from, said.earliest - 0.6) << "played from " << said.asked << " to " << said.done;
        EXPECT_LE(loud.from, said.latest + 0.6) << "played from " << said.asked << " to " << said.done;
    }
    // The mic phrase was played first, so it must also end first on the recorded time line. The
    // 0.15 s allow for a small shift between the two tracks.
    EXPECT_LE(mic_loud->to, system_loud->from + 0.15);
    ASSERT_TRUE(sidecar_.wait_for_requests(2, 10s));
    ASSERT_GE(done->segments.size(), 2u);
    const auto shown = parlox({"recording", "show", "last"});
    EXPECT_NE(shown.out.find("Good morning from the microphone"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("And this is the meeting"), std::string::npos) << shown.out;
    // Files are written under a temporary name first; none may be left behind after the recovery.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
}

// Guards against a recording that brings the daemon down each time it is processed. Attempts are
// counted on disk, and after three that never finished the daemon stops trying until the user asks
// for a retry.
TEST_F(RecordingSurvival, ThreeKillsDuringTheTranscriptionStopItUntilARetry) {
    sidecar_.reply_with(held());
    const fs::path folder = crafted("2026-02-01_1000_standup", RecordingPhase::Processing);
    const std::string id = folder.filename().string();
    for (std::uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        start();
        // The fake sidecar outlives the daemons, so its requests add up: round 2 waits for the
        // second request in all. Once the request is seen, the attempt must already be stored, or
        // a kill at this point would go uncounted.
        ASSERT_TRUE(sidecar_.wait_for_requests(round, 60s)) << log();
        auto meta = recording::load_meta(folder);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->status, RecordingPhase::Processing);
        EXPECT_EQ(meta->attempts, round);
        kill_daemon();
        // The reason in the log is the one crafted() stored. A recording that was stopped properly
        // keeps it and is not relabelled as recovered.
        if (round == 1) {
            EXPECT_NE(log().find("resuming interrupted recording " + id + " (Some(Stopped))"), std::string::npos);
        }
    }
    // The fourth start finds three attempts on record and marks the recording as failed instead of
    // sending it again.
    start();
    const auto failed = wait_for_status(folder, RecordingPhase::Failed);
    ASSERT_TRUE(failed) << log();
    EXPECT_EQ(failed->error, "processing was interrupted 3 times; retry with parlox recording retry " + id);
    EXPECT_TRUE(noticed("Recording transcription stopped after 3 interrupted attempts. Retry with: parlox recording "
                        "retry " +
                        id))
        << ::testing::PrintToString(notice_bodies());

    sidecar_.reply_with(said("Fourth time lucky"));
    const auto retried = parlox({"recording", "retry", "last"});
    EXPECT_EQ(retried.exit_code, 0) << retried.err << log();
    const auto done = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    // The count is 1 and not 4, so the retry began again from zero and then counted its own
    // attempt.
    EXPECT_EQ(done->attempts, 1u);
    ASSERT_FALSE(done->segments.empty());
    EXPECT_EQ(done->segments.front().text, "Fourth time lucky");
}

// An orderly shutdown must save the running recording and leave it for the next start. Unlike a
// kill, it must not use up attempts, or three ordinary restarts would be enough to give a meeting
// up.
TEST_F(RecordingSurvival, TerminationSignalsSaveARunningRecordingForTheNextStart) {
    keep_running("nullA");
    keep_running("nullB");
    for (const auto& [name, sig] : std::vector<std::pair<std::string, int>>{{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}}) {
        SCOPED_TRACE(name);
        // The answer is held back so that the transcription is still under way when the second
        // signal arrives.
        sidecar_.reply_with(held());
        start();
        const auto before = folders();
        const auto started = parlox({"recording", "start", "--title", name});
        ASSERT_EQ(started.exit_code, 0) << started.err << log();
        const auto now = folders();
        ASSERT_EQ(now.size(), before.size() + 1);
        fs::path folder;
        // The new recording is the one folder that was not there before the start.
        for (const auto& f : now) {
            if (std::find(before.begin(), before.end(), f) == before.end()) folder = f;
        }
        const std::string id = folder.filename().string();
        // Speech, so that its transcription has something to send.
        auto played = pulse_->play(PARLOX_MIC_PHRASE, "nullA");
        ASSERT_TRUE(played->wait(20s));
        const auto signalled = std::chrono::system_clock::now();
        daemon_->signal(sig);
        const auto status = daemon_->wait(20s);
        ASSERT_TRUE(status) << log();
        // The process has to exit by itself with code 0. Death by the signal would show up as
        // WIFSIGNALED instead and fail here.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(fs::exists(home_.socket()));
        EXPECT_NE(log().find("received " + name + ", shutting down"), std::string::npos);
        EXPECT_NE(log().find("recording " + id + " saved at shutdown; it will be transcribed on the next start"),
                  std::string::npos)
            << log();
        auto saved = recording::load_meta(folder);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, RecordingPhase::Processing);
        EXPECT_EQ(saved->end_reason, RecordingEndReason::Shutdown);
        ASSERT_TRUE(saved->ended_at);
        // The end time may lie up to a second before the moment the signal was sent, but no
        // earlier.
        EXPECT_GE(saved->ended_at->time + 1s, signalled);
        EXPECT_EQ(saved->attempts, 0u);

        // The next start resumes it without counting an attempt; its
        // transcription, cut off by the next signal, gives the attempt back.
        const std::size_t asked = sidecar_.requests().size();
        start();
        EXPECT_TRUE(logged("resuming interrupted recording " + id + " (Some(Shutdown))")) << log();
        ASSERT_TRUE(eventually([&] { return sidecar_.requests().size() > asked; }, 60s)) << log();
        auto counted = recording::load_meta(folder);
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->attempts, 1u);
        daemon_->signal(SIGTERM);
        ASSERT_TRUE(daemon_->wait(20s));
        EXPECT_NE(log().find("recording " + id + ": transcription interrupted by shutdown; it resumes on the next start"),
                  std::string::npos)
            << log();
        auto given_back = recording::load_meta(folder);
        ASSERT_TRUE(given_back);
        EXPECT_EQ(given_back->status, RecordingPhase::Processing);
        // The attempt was counted before the request went out, and the shutdown takes it back,
        // from 1 to 0. The recording stays in Processing, so the next start resumes it.
        EXPECT_EQ(given_back->attempts, 0u);
        daemon_.reset();
        // The next round starts on an empty store.
        fs::remove_all(folder);
    }
}

// Two waiting recordings differ only in when their first try failed: one hour ago and 25 hours
// ago. With the limit at 24 hours the first is tried again and the second is given up, even though
// the service would now answer.
TEST_F(RecordingSurvival, AtStartTheWaitingRecordingsAreTriedAtOnceOrGivenUp) {
    const fs::path recent = waiting("2026-03-01_0900_recent", 3600s, 60s);
    const fs::path old = waiting("2026-03-01_0800_old", 25h, 60s);
    sidecar_.reply_with(said("The network is back"));
    start();
    const auto done = wait_for_status(recent, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    // Success clears the waiting record, so the finished recording is not taken for one that still
    // needs the network.
    EXPECT_FALSE(done->network_wait);
    EXPECT_EQ(done->segments.front().text, "The network is back");
    const auto failed = wait_for_status(old, RecordingPhase::Failed);
    ASSERT_TRUE(failed) << log();
    // The final error keeps the cause of the last failed try after the reason for giving up, so
    // the user sees both.
    EXPECT_EQ(failed->error,
              "gave up waiting for the network 24 hours after its first failed try: could not reach the transcription "
              "service after 110 s of retries: Connection refused");
    EXPECT_TRUE(noticed("Recording gave up waiting for the network 24 hours after its first failed try. Retry with: "
                        "parlox recording retry 2026-03-01_0800_old"))
        << ::testing::PrintToString(notice_bodies());
}

// A profile switch replaces the daemon process. The new one must look through the store as at any
// other start and pick up a recording the old one never handled.
TEST_F(RecordingSurvival, AProfileSwitchRestartsAndTheNewProcessRetriesAWaitingRecording) {
    sidecar_.reply_with(said("Back on the work profile"));
    // Its transcript comes after the start's forced pass over the store.
    const fs::path first = crafted("2026-03-02_0800_first", RecordingPhase::Processing);
    start();
    ASSERT_TRUE(wait_for_status(first, RecordingPhase::Done)) << log();
    // Written while the daemon runs: only the next process's forced pass finds it.
    const fs::path folder = waiting("2026-03-02_0900_switch", 600s, 60s);
    // The command reports success for the switch itself; the transcription follows in the new
    // process, so the status is waited for separately.
    const auto switched = parlox({"profile", "work"});
    EXPECT_EQ(switched.exit_code, 0) << switched.out << switched.err << log();
    const auto done = wait_for_status(folder, RecordingPhase::Done, 90s);
    ASSERT_TRUE(done) << log();
    EXPECT_EQ(done->segments.front().text, "Back on the work profile");
    // The log line shows that the transcript came from a new try of a waiting recording and not
    // from the resuming of an interrupted one.
    EXPECT_NE(log().find("recording 2026-03-02_0900_switch: trying the network again"), std::string::npos) << log();
}

}  // namespace
}  // namespace parlox::daemon::testing
