// The recorder's shutdown in process, on the virtual clock: an interrupted
// job is put back as the next start needs it, a running recording is saved
// for transcription, a start that wrote no audio goes, and a worker that does
// not stop is left behind.
#include "daemon/recording/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/recording/start_stop.hpp"
#include "recording_lifecycle_fixture.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using recording::RecordingEndReason;
using recording::RecordingMeta;
using recording::RecordingPhase;

// Adds nothing to the fixture but a suite name. The tests share one pattern: begin_stop() starts
// the shutdown and hands back a receiver, and ended() waits on it. Between the two a test can move
// the virtual clock or let go of whatever holds the shutdown up.
class RecorderShutdown : public LifecycleFixture {};

TEST_F(RecorderShutdown, AnInterruptedTranscriptionGivesItsAttemptBack) {
    const fs::path folder = store(RecordingPhase::Processing, one_mic_track(), "interrupted");
    const std::string id = folder.filename().string();
    // The backend keeps the transcription open, so the stop is sure to fall in the middle of the
    // job.
    backend_->hold_timed(true);
    start_worker();
    queue(job_from_meta(folder, load(folder)));
    // Waits for the job to reach the backend. A stop before that would find no attempt to give
    // back.
    ASSERT_TRUE(eventually([&] { return backend_->timed_started() == 1; }, 30s));
    EXPECT_EQ(load(folder).attempts, 1u);
    auto stopped = begin_stop();
    ASSERT_TRUE(ended(stopped));
    const RecordingMeta meta = load(folder);
    EXPECT_EQ(meta.status, RecordingPhase::Processing);
    // The count goes from 0 to 1 when the worker starts and back to 0 at the stop. Otherwise a few
    // restarts of the daemon would use up the three attempts that recovery allows.
    EXPECT_EQ(meta.attempts, 0u);
    EXPECT_TRUE(log_.contains("recording " + id + ": transcription interrupted by shutdown; it resumes on the next start"));
    // The job resumes by itself, so the user is not bothered.
    EXPECT_TRUE(notices_->bodies().empty());
}

TEST_F(RecorderShutdown, AnInterruptedNetworkRetryGoesBackToWaiting) {
    const fs::path folder = store(RecordingPhase::Waiting, one_mic_track(), "offline");
    const std::string id = folder.filename().string();
    change(folder, [&](RecordingMeta& m) {
        // The 4 is the number of network tries so far. The test expects 5 in the end: the
        // interrupted try counts there, while the record's own `attempts` stays at 0.
        m.network_wait = recording::NetworkWait{wall_now(), 4, wall_now()};
        m.error = "could not reach the transcription service";
    });
    backend_->hold_timed(true);
    start_worker();
    ProcessingJob job = job_from_meta(folder, load(folder));
    // Set by hand on the job, as this is what the queue is told about a retry that comes from
    // waiting for the network.
    job.network_retry = true;
    queue(job);
    ASSERT_TRUE(eventually([&] { return backend_->timed_started() == 1; }, 30s));
    // Taking the job moved the record on disk from Waiting to Processing, so the shutdown has
    // something to put back.
    ASSERT_EQ(load(folder).status, RecordingPhase::Processing);
    auto stopped = begin_stop();
    ASSERT_TRUE(ended(stopped));
    const RecordingMeta meta = load(folder);
    EXPECT_EQ(meta.status, RecordingPhase::Waiting);
    ASSERT_TRUE(meta.network_wait);
    EXPECT_EQ(meta.network_wait->attempts, 5u);
    EXPECT_EQ(meta.attempts, 0u);
    EXPECT_TRUE(log_.contains("recording " + id + ": network retry interrupted by shutdown; it is retried on the next start"));
}

TEST_F(RecorderShutdown, AnInterruptedSummaryKeepsItsPendingMark) {
    const fs::path folder = store(RecordingPhase::Done, one_mic_track(), "summed");
    const std::string id = folder.filename().string();
    ASSERT_TRUE(recording::mark_summary_pending(folder, recording::SummaryTrigger::Auto));
    // Read after the mark is set, so the comparison at the end covers the mark too.
    const std::string before = parlox::testing::read_file(folder / "recording.json");
    ProcessingJob job = job_from_meta(folder, load(folder));
    job.summary = true;
    // Poses as a worker in the middle of a summary. The book and the job are parameters and not
    // captures, because a coroutine keeps its parameters in its own frame while captures stay in
    // the lambda object.
    auto summarizing = [](RecordingBook& book, ProcessingJob j) -> runtime::Task<void> {
        // Tells the book which job is running; the shutdown can then name it in the log.
        book.job_started(j);
        co_await runtime::sleep_for(std::chrono::hours(1));
    };
    recorder().spawn_worker(summarizing(recorder().book(), job));
    // The stop must not begin before the job is on the book, or there would be no summary to
    // interrupt.
    ASSERT_TRUE(eventually([&] { return recorder().book().processing_job().has_value(); }));
    auto stopped = begin_stop();
    ASSERT_TRUE(ended(stopped));
    EXPECT_TRUE(log_.contains("recording " + id + ": summary interrupted by shutdown; it is queued again at the next start"));
    // Compared byte for byte: the shutdown leaves the record as it is, since the pending mark
    // alone is enough for the next start.
    EXPECT_EQ(parlox::testing::read_file(folder / "recording.json"), before);
}

TEST_F(RecorderShutdown, AWorkerThatDoesNotStopOrHadFailedIsLeftWithoutBookkeeping) {
    const fs::path folder = store(RecordingPhase::Processing, one_mic_track(), "stuck");
    // As if the worker had already counted this run. The count must still be 1 at the end.
    change(folder, [](RecordingMeta& m) { m.attempts = 1; });
    ProcessingJob job = job_from_meta(folder, load(folder));
    // Both flags are shared between the test's thread and the one that runs the blocking step,
    // hence atomic.
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    // Its blocking step pays no heed to its stop token.
    auto stuck = [&](RecordingBook& book, ProcessingJob j) -> runtime::Task<void> {
        book.job_started(j);
        // A thread inside a blocking step cannot be cancelled from outside, so only `release` ends
        // this one.
        co_await runtime::run_blocking(rt_.blocking(), [&](std::stop_token) {
            running = true;
            while (!release) std::this_thread::sleep_for(5ms);
        });
    };
    recorder().spawn_worker(stuck(recorder().book(), job));
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    auto stopped = begin_stop();
    // Waits until the shutdown sleeps on its limit and then moves the clock there. The limit
    // passes without real waiting, and the clock is not moved before there is a sleeper to wake.
    EXPECT_TRUE(clock_->advance_when_sleeping_until(clock_->now() + kWorkerStopLimit));
    EXPECT_TRUE(eventually([&] { return log_.contains("the recording processing worker did not stop in time"); }));
    // Let go only after the log shows that the shutdown gave up. The blocking step uses locals of
    // this test, so it has to be let out before they go.
    release = true;
    ASSERT_TRUE(ended(stopped));
    // The attempt is not given back, as a worker that has not stopped may still be at work on the
    // recording.
    EXPECT_EQ(load(folder).attempts, 1u);
    EXPECT_FALSE(log_.contains("interrupted by shutdown"));
}

TEST_F(RecorderShutdown, AWorkerThatHadFailedIsReported) {
    auto failing = []() -> runtime::Task<void> {
        co_await runtime::sleep_for(1ms);
        throw std::runtime_error("out of cheese");
    };
    recorder().spawn_worker(failing());
    // The failure is logged once when it happens. Waiting for that line makes sure the worker is
    // dead before the stop begins, which then reports it in words of its own.
    ASSERT_TRUE(eventually([&] { return log_.contains("out of cheese"); }));
    auto stopped = begin_stop();
    ASSERT_TRUE(ended(stopped));
    EXPECT_TRUE(log_.contains("the recording processing worker had failed: out of cheese"));
}

// The daemon's stop and the restart's callback (from a thread of its own)
// save a running recording alike.
struct SaveCase {
    const char* name;
    // True goes through the callback for a restart, on a thread of its own; false goes through
    // begin_stop().
    bool through_restart;
    // GoogleTest finds this by argument-dependent lookup and prints the name of a case where it
    // would otherwise print raw bytes.
    friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
};

class ShutdownWhileRecording : public LifecycleFixture, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(ShutdownWhileRecording, SavesTheRecordingForTheNextStart) {
    const auto started = command(action(ipc::RecordingAction::Start));
    ASSERT_TRUE(status_of(started)) << error_of(started);
    const RecordingMeta running = only_record();
    ASSERT_EQ(running.status, RecordingPhase::Recording);
    // The recorder's wall clock is the virtual one: real time may have run
    // on by seconds on a busy machine since the fixture was made.
    const auto before = clock_->wall_now();
    // A run uses either this or the thread below. That the optional is set, or the thread
    // joinable, tells later which one to wait for.
    std::optional<runtime::OneShotReceiver<bool>> stopping;
    std::thread restart;
    if (GetParam().through_restart) {
        // The callback is made here on the test's thread, and only the call runs on the new one.
        // The call blocks until the shutdown is over, while this thread must go on to finish the
        // tracks.
        restart = std::thread([cb = blocking_recording_shutdown(ctx_, 15s)] { cb(); });
    } else {
        stopping = begin_stop();
    }
    // The shutdown is now waiting for the tracks to finish. The clock is not moved, so they finish
    // within the limit and the recording is saved in the normal way.
    ASSERT_TRUE(clock_->wait_for_sleeper(clock_->now() + kShutdownFinishLimit));
    opener_.finish_all();
    // The record is read only after the shutdown has ended, whichever road it took.
    if (restart.joinable()) restart.join();
    if (stopping) {
        ASSERT_TRUE(ended(*stopping));
    }

    const RecordingMeta meta = only_record();
    EXPECT_EQ(meta.status, RecordingPhase::Processing);
    EXPECT_EQ(meta.end_reason, RecordingEndReason::Shutdown);
    ASSERT_TRUE(meta.ended_at);
    // Allows an end up to a second before `before`.
    EXPECT_GE(meta.ended_at->time + 1s, before);
    // Saving is not an attempt, so the next start has all of them left.
    EXPECT_EQ(meta.attempts, 0u);
    EXPECT_EQ(recorder().book().locked_status().phase, ipc::RecordingPhase::Idle);
    EXPECT_TRUE(log_.contains("recording " + meta.id + " saved at shutdown; it will be transcribed on the next start"));
    // A start after the shutdown is refused with a reason, so no new recording begins that nobody
    // would save.
    const auto refused = command(action(ipc::RecordingAction::Start));
    EXPECT_EQ(error_of(refused), "the daemon is shutting down");
}

// The generator takes the case's name as the end of the test's name, so names must keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Roads, ShutdownWhileRecording,
                         ::testing::Values(SaveCase{"stop", false}, SaveCase{"restart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that holds the slot past the shutdown's limit: its folder goes
// when no track holds audio yet, else recovery takes it at the next start.
struct StartCase {
    const char* name;
    // Samples in the microphone track; with 0 the file is a bare header.
    std::size_t samples;
    bool deleted;
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class ShutdownDuringAStart : public LifecycleFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ShutdownDuringAStart, DeletesOnlyAStartWithoutAudio) {
    // The system track is empty in both cases. With 100 samples in the other track alone the
    // folder must stay, so one track with audio is enough to keep it.
    const fs::path folder = store(RecordingPhase::Recording,
                                  {{recording::TrackChannel::Mic, std::vector<std::int16_t>(GetParam().samples, 7)},
                                   {recording::TrackChannel::System, std::vector<std::int16_t>{}}},
                                  "opening");
    // Makes sure of the starting point: the file exists and holds its 44-byte header but no
    // samples, so the mere presence of a file must not count as audio.
    ASSERT_EQ(fs::file_size(folder / "audio/system.wav"), 44u);
    auto [let_go, held] = runtime::make_oneshot<bool>();
    std::atomic<bool> holding{false};
    // Poses as a start that is stuck: it takes the slot lock and keeps it until something is sent.
    // The receiver is a parameter, so it lives in the coroutine's frame.
    auto hold = [&](runtime::OneShotReceiver<bool> until) -> runtime::Task<void> {
        auto guard = co_await recorder().slot_lock.lock();
        holding = true;
        (void)co_await until.recv();
    };
    runtime::spawn_task(rt_.executor(), "start", hold(std::move(held)));
    // Without this wait the shutdown might get the lock first and find nothing in its way.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    // Names the folder of the start in progress. With the lock held, this is how the shutdown
    // learns which folder to look at.
    recorder().set_starting_dir(folder);
    auto stopped = begin_stop();
    // Moves the clock to the limit once the shutdown sleeps on it, so it gives up on the lock and
    // turns to the folder.
    EXPECT_TRUE(clock_->advance_when_sleeping_until(clock_->now() + kShutdownSlotLimit));
    // Both messages hold these words, so the wait fits either case.
    ASSERT_TRUE(eventually([&] { return log_.contains("at shutdown"); }));
    if (GetParam().deleted) {
        // Polled, because the log line announces the deletion and may come before it is done.
        EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
        EXPECT_TRUE(log_.contains("a recording start was still opening devices at shutdown; deleting " +
                                  folder.string() + " (no audio yet)"));
    } else {
        EXPECT_TRUE(
            log_.contains("a recording start is still in progress at shutdown; it will be recovered on the next start"));
        EXPECT_TRUE(fs::exists(folder / "recording.json"));
    }
    // Lets the coroutine finish and free the lock; it refers to locals of this test.
    let_go.send(true);
    ASSERT_TRUE(ended(stopped));
    recorder().set_starting_dir(std::nullopt);
}

// 0 samples leave a file of 44 bytes and 100 samples one of 244.
INSTANTIATE_TEST_SUITE_P(Tracks, ShutdownDuringAStart,
                         ::testing::Values(StartCase{"bare_headers", 0, true}, StartCase{"with_audio", 100, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlox::daemon::testing
