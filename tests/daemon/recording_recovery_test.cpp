// Recovery at start on crafted stores: what a crash or a shutdown left
// `recording` or `processing` is repaired and queued again, oldest first,
// or failed after three cut-off attempts; what is running, queued or in
// another state is left alone.
#include "daemon/recording/recovery.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "recording_lifecycle_fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using recording::RecordingEndReason;
using recording::RecordingMeta;
using recording::RecordingPhase;
using recording::TrackChannel;

// The fixture for recovery: a test crafts folders with store() and change(), calls recover(), then
// reads back the saved meta, the queue and the log. Only the last test starts a worker. In the
// others a queued id stays in the book, so queued() can be compared as a whole list, order
// included.
class RecordingRecovery : public LifecycleFixture {
protected:
    // ctx() is called for its effect, since the next line uses `ctx_` directly. block_on runs the
    // recovery to its end, so the checks after recover() see its final state.
    void recover() {
        ctx();
        rt_.block_on(recover_recordings(ctx_));
    }
    std::vector<std::string> queued() { return recorder().book().locked_status().queued; }
    // The folder's last path component is the recording's id, the form in which the queue and the
    // log lines name it.
    static std::string id_of(const fs::path& folder) { return folder.filename().string(); }
};

// Goes through stat because its seconds and nanoseconds count from the Unix epoch, as system_clock
// does, while the epoch of fs::file_time_type is left to the library. The two parts are summed
// first and then cut down to system_clock's ticks. If stat fails, the test is marked failed and
// the zeroed struct gives the epoch itself.
std::chrono::system_clock::time_point mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Appends samples the header does not count, as a writer killed between
// two flushes leaves them.
void append_unflushed(const fs::path& track, std::size_t samples) {
    // Append mode puts the bytes at the end and leaves the header at the front as it was, so its
    // sample count falls behind the data.
    std::ofstream out(track, std::ios::binary | std::ios::app);
    // Two bytes for each 16-bit sample: 8000 samples add 16000 bytes. Round brackets are needed
    // here, as braces would make a list of two elements.
    const std::vector<char> bytes(samples * 2, 1);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST_F(RecordingRecovery, InterruptedRecordingsAreRepairedAndQueuedOldestFirst) {
    ctx();
    // Killed while recording: two tracks whose headers lag behind their data.
    const auto tone = parlox::testing::tone_bursts(1, 500, 500);
    // The last argument sets the order the test expects: 3h here against 2h for `saved` puts
    // `killed` first in the queue.
    const fs::path killed =
        store(RecordingPhase::Recording, {{TrackChannel::Mic, tone}, {TrackChannel::System, tone}}, "killed", 3h);
    // The two tracks get different amounts, so a count taken from the wrong track would show.
    append_unflushed(killed / "audio/mic.wav", 8000);
    append_unflushed(killed / "audio/system.wav", 4000);
    // The writers' last writes; the repair's own rewrite does not count.
    fs::last_write_time(killed / "audio/mic.wav", fs::file_time_type::clock::now() - 3h);
    // The system track was written an hour after the microphone's. The end of the recording must
    // come from the later of the two, 2 h ago and not 3 h ago.
    fs::last_write_time(killed / "audio/system.wav", fs::file_time_type::clock::now() - 2h);
    // Read before recover(), because the repair writes to the file and would move this time.
    const auto newest = mtime_of(killed / "audio/system.wav");
    // Saved at a shutdown, cut off twice before.
    const fs::path saved = store(RecordingPhase::Processing, one_mic_track(), "saved", 2h);
    // Two attempts are one short of the limit, so this recording is still queued. Its end reason
    // is already set and has to survive.
    change(saved, [](RecordingMeta& m) {
        m.end_reason = RecordingEndReason::Shutdown;
        m.attempts = 2;
    });
    // Cut off a third time: it stops.
    const fs::path worn = store(RecordingPhase::Processing, one_mic_track(), "worn", 1h);
    // Three attempts reach the limit: the same phase as `saved`, but this one must end as failed
    // and stay out of the queue.
    change(worn, [](RecordingMeta& m) { m.attempts = 3; });
    // Left alone: finished, failed or waiting for the network.
    const fs::path done = store(RecordingPhase::Done, one_mic_track(), "done", 4h);
    // Both are older than the recordings above, so if recovery took them up they would stand at
    // the head of the queue.
    const fs::path failed = store(RecordingPhase::Failed, one_mic_track(), "failed", 4h);

    recover();

    // The whole list is compared, which also shows that `worn`, `done` and `failed` are not in it.
    EXPECT_EQ(queued(), (std::vector<std::string>{id_of(killed), id_of(saved)}));
    const RecordingMeta k = load(killed);
    EXPECT_EQ(k.status, RecordingPhase::Processing);
    EXPECT_EQ(k.end_reason, RecordingEndReason::Recovered);
    ASSERT_TRUE(k.ended_at);
    // The end is the last write of the newest track and not the time of the recovery, which would
    // be some two hours later. The millisecond leaves room for a stored time coarser than the
    // file's.
    EXPECT_LT(std::chrono::abs(k.ended_at->time - newest), 1ms);
    ASSERT_EQ(k.tracks.size(), 2u);
    for (const auto& t : k.tracks) {
        SCOPED_TRACE(t.file);
        // The WAV header takes 44 bytes and a sample two. A file of 244 bytes thus holds (244 -
        // 44) / 2 = 100 samples, and the meta has to agree with the repaired file.
        EXPECT_EQ(t.samples, (fs::file_size(killed / t.file) - 44) / 2);
    }
    // The appended samples are counted in, so the repair keeps the unflushed tail and does not cut
    // the file back to what the old header said.
    EXPECT_EQ(k.tracks[0].samples, tone.size() + 8000u);
    EXPECT_EQ(k.tracks[1].samples, tone.size() + 4000u);
    EXPECT_TRUE(log_.contains("resuming interrupted recording " + id_of(killed) + " (Some(Recovered))"));

    const RecordingMeta s = load(saved);
    EXPECT_EQ(s.status, RecordingPhase::Processing);
    // Queueing again is not an attempt: the count stays at 2 until a worker takes the job.
    EXPECT_EQ(s.attempts, 2u);
    EXPECT_TRUE(log_.contains("resuming interrupted recording " + id_of(saved) + " (Some(Shutdown))"));

    const RecordingMeta w = load(worn);
    EXPECT_EQ(w.status, RecordingPhase::Failed);
    // The reason is kept in the record as well as shown in the notice, and both give the command
    // to retry, each in its own wording.
    EXPECT_EQ(w.error, "processing was interrupted 3 times; retry with parlox recording retry " + id_of(worn));
    EXPECT_TRUE(log_.contains("not resuming recording " + id_of(worn) + ": processing was interrupted 3 times"));
    EXPECT_EQ(notices_->bodies(), (std::vector<std::string>{"Recording transcription stopped after 3 interrupted "
                                                            "attempts. Retry with: parlox recording retry " +
                                                            id_of(worn)}));

    EXPECT_EQ(load(done).status, RecordingPhase::Done);
    EXPECT_EQ(load(failed).status, RecordingPhase::Failed);
    // A finished recording is passed by without even a log line.
    EXPECT_FALSE(log_.contains(id_of(done)));
    // Looks for leftover temporary files beside recording.json. The iterator does not go down into
    // audio/.
    for (const fs::path& f : {killed, saved, worn}) {
        for (const auto& e : fs::directory_iterator(f)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
}

TEST_F(RecordingRecovery, WhatIsMissingOrUnreadableIsNotedAndTheRecordingStillResumes) {
    ctx();
    // A lower bound for the ends below. `early` has no track file to take a time from, so its end
    // must be the time of the recovery and not its start an hour ago.
    const auto before = std::chrono::system_clock::now();
    // The audio went with the retention: the tracks are not looked at.
    const fs::path deleted = store(RecordingPhase::Recording, one_mic_track(), "deleted", 1h);
    change(deleted, [](RecordingMeta& m) { m.audio_deleted = true; });
    // The header now lags behind the data, so a repair would change the file. That its bytes are
    // the same afterwards shows that the track was left alone.
    append_unflushed(deleted / "audio/mic.wav", 100);
    const std::string kept = parlox::testing::read_file(deleted / "audio/mic.wav");
    // Killed before its track files existed.
    const fs::path early = store(RecordingPhase::Recording, {{TrackChannel::Mic, std::nullopt}}, "early", 1h);
    // One track missing, one that is not a WAV, one that is not a track file.
    const fs::path broken = store(RecordingPhase::Processing,
                                  {{TrackChannel::Mic, std::nullopt}, {TrackChannel::System, std::nullopt}}, "broken");
    // No track of this recording has a file, so the folder is made here before the write.
    fs::create_directories(broken / "audio");
    // These 46 bytes are more than the 44 of a header, so the file is turned down for its content
    // and not for being too short.
    parlox::testing::write_file(broken / "audio/system.wav", "not a wav file at all, but long enough to look");
    change(broken, [](RecordingMeta& m) {
        recording::TrackMeta stray;
        stray.kind = TrackChannel::Mic;
        // The path leads out of the recording's folder. Recovery must refuse it by its name,
        // whatever lies there.
        stray.file = "../elsewhere.wav";
        m.tracks.push_back(stray);
    });

    recover();

    const RecordingMeta d = load(deleted);
    EXPECT_EQ(d.status, RecordingPhase::Processing);
    EXPECT_EQ(parlox::testing::read_file(deleted / "audio/mic.wav"), kept);
    ASSERT_TRUE(d.ended_at);
    EXPECT_GE(d.ended_at->time, before);
    const RecordingMeta e = load(early);
    EXPECT_EQ(e.status, RecordingPhase::Processing);
    ASSERT_TRUE(e.ended_at);
    EXPECT_GE(e.ended_at->time, before);
    // A track file that was never made is no error: the recording is queued with nothing noted.
    EXPECT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors);
    const RecordingMeta b = load(broken);
    EXPECT_EQ(b.status, RecordingPhase::Processing);
    // Three tracks are bad but two errors are expected, in track order: the missing mic.wav adds
    // none.
    ASSERT_EQ(b.errors.size(), 2u) << ::testing::PrintToString(b.errors);
    EXPECT_TRUE(b.errors[0].starts_with("audio/system.wav track could not be repaired: ")) << b.errors[0];
    EXPECT_EQ(b.errors[1], "../elsewhere.wav track could not be repaired: not a track file of this recording");
    EXPECT_EQ(queued(), (std::vector<std::string>{id_of(deleted), id_of(early), id_of(broken)}));
}

TEST_F(RecordingRecovery, ARunningOrRetriedRecordingIsLeftAlone) {
    ctx();
    const fs::path running = store(RecordingPhase::Recording, one_mic_track(), "running", 1h);
    const fs::path retried = store(RecordingPhase::Processing, one_mic_track(), "retried", 2h);
    // The slot is filled by hand to pose as a recording in progress. On disk `running` looks just
    // like one that was killed, so the slot is all that tells recovery to keep off.
    recorder().slot.emplace();
    recorder().slot->dir = running;
    recorder().slot->meta = load(running);
    // Puts the job in the queue before recovery runs, as a retry by the user in the meantime
    // would.
    ASSERT_TRUE(recorder().book().reserve_job(job_from_meta(retried, load(retried))));

    recover();

    EXPECT_EQ(load(running).status, RecordingPhase::Recording);
    EXPECT_FALSE(log_.contains(id_of(running)));
    EXPECT_TRUE(log_.contains("recording " + id_of(retried) + " is already queued (retried meanwhile); not recovering it"));
    // The id is there once: recovery neither adds it again nor removes the job that was reserved
    // first.
    EXPECT_EQ(queued(), std::vector<std::string>{id_of(retried)});
    // Filled by hand, so emptied by hand before the fixture is taken down.
    recorder().slot.reset();
}

TEST_F(RecordingRecovery, ResumedRecordingsAreTranscribedByTheWorker) {
    const fs::path folder = store(RecordingPhase::Recording, one_mic_track(), "resumed", 1h);
    backend_->timed_answer_with(std::vector<transcription::Segment>{{0, 400, "hello again", "0", std::nullopt}});
    // The worker is up before recovery queues anything, so the job has to reach it through the
    // queue. Hence the wait for Done below, as recover() itself does not transcribe.
    start_worker();
    recover();
    const RecordingMeta done = wait_for(folder, RecordingPhase::Done);
    // The one attempt is the worker's own run; recovery added none.
    EXPECT_EQ(done.attempts, 1u);
    EXPECT_EQ(done.end_reason, RecordingEndReason::Recovered);
    EXPECT_TRUE(fs::exists(folder / (id_of(folder) + ".md")));
}

}  // namespace
}  // namespace parlox::daemon::testing
