// Stopped recordings through the real processing worker on a fake back end:
// the record ends `done` with its transcript, or `failed` with the notice to
// retry; a retry sends only the chunks that are missing; the worker runs
// transcriptions first and survives what a job throws.
#include "daemon/recording/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "daemon/recording/retention.hpp"
#include "fixtures.hpp"
#include "recorder_fixture.hpp"
#include "recording/record_json.hpp"
#include "transcription/asr_sidecar.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/tone_track.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using parlox::testing::FakeTranscriptionBackend;
using recording::RecordingMeta;
using recording::TrackChannel;
using transcription::Segment;
namespace fx = silencegate::fixtures;

// Fixture for whole runs of the worker. A test stores a recording, queues its job and waits for
// the phase the record ends in, then checks the record on disk, the log and the notices. The test
// and the worker share one fake back end, which the test scripts with answers, errors and holds.
class RecordingWorker : public RecorderFixture {
protected:
    // Defaults for the tests below. A test that needs other settings changes config_ before it
    // calls start(). Under "rms" the tests use tone bursts as speech; the test that sets "earshot"
    // loads spoken clips instead.
    RecordingWorker() {
        config_.general.backend = "openai";
        config_.general.language = "en";
        config_.audio.vad = "rms";
    }

    // Starts the worker with seams in place of the outside world. ctx() has to run before the
    // first use of ctx_, and the back end is set before the worker can take a job.
    void start() {
        ctx();
        ctx_->backend = backend_;
        WorkerSeams seams;
        // Notes the name and hands back the same fake, so the scripted answers hold whether or not
        // the worker builds a back end, and built() tells the two cases apart.
        seams.make_backend = [this](std::string_view name, const config::Config&) {
            std::lock_guard lock(m_);
            built_.emplace_back(name);
            return std::shared_ptr<const transcription::TranscriptionBackend>(backend_);
        };
        // Returns at once, so a chunk that is retried several times costs the test no waiting.
        seams.retry_sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
        // A comma-separated account comment; the part before the comma is what the first test
        // expects as the name of the speaker "me".
        seams.account_comment = [] { return std::optional<std::string>("Ann Lee,Room 4"); };
        // Keeps the lag the worker worked out, then runs the test's own echo step, or reports that
        // the microphone picked up no echo.
        seams.echo = [this](const recording::EchoRequest& r,
                            std::stop_token stop) -> Result<recording::echo::MicEchoOutcome> {
            lag_ = r.lag_samples;
            // echo_ is read here without a lock, so a test sets it before start().
            if (echo_) return echo_(r, std::move(stop));
            return recording::echo::MicEchoOutcome{recording::echo::NoEchoReason::NotPickedUp};
        };
        start_processing_worker(ctx_, std::move(seams));
    }

    using Track = StoredTrack;
    // Stores the recording as one that is stopped and waits for its transcript. A track whose
    // samples are nullopt is named in the record but has no audio file.
    fs::path store(const std::vector<Track>& tracks, const std::string& title = "standup") {
        return stored(recording::RecordingPhase::Processing, tracks, title);
    }
    // Builds the job from the record on disk, so changes to the record must be saved before this
    // call. A failed ASSERT in here leaves this helper, not the test that called it.
    void queue(const fs::path& folder, bool summary = false) {
        ProcessingJob job = job_from_meta(folder, load(folder));
        // Decides the kind of job: true asks for a summary, false for a transcription.
        job.summary = summary;
        // The job is reserved in the book first and sent second; sending is not tried when the
        // reservation fails.
        ASSERT_TRUE(recorder().book().reserve_job(job));
        ASSERT_TRUE(recorder().book().send_job(job));
    }
    // Number of back ends the worker asked the seam for; 0 means it used the one in the context.
    std::size_t built() {
        std::lock_guard lock(m_);
        return built_.size();
    }

    // Held by the context, the seam and the test together, so the test can still read its calls
    // after a job has ended.
    std::shared_ptr<FakeTranscriptionBackend> backend_ = std::make_shared<FakeTranscriptionBackend>();
    // Guards built_, which the seam appends to while a test may be reading it.
    std::mutex m_;
    std::vector<std::string> built_;
    // Atomic because the echo seam writes it during a job and the test reads it from its own
    // thread.
    std::atomic<std::int64_t> lag_{0};
    recording::EchoStep echo_;  // none: nothing to remove
};

// One segment from 0 to 400 with a speaker label. The times count from the start of the chunk that
// was sent, so the worker has to shift them to the track's time.
std::vector<Segment> answer(std::string text, std::string label = "0") {
    return {Segment{0, 400, std::move(text), std::move(label), std::nullopt}};
}

// A spoken clip with silence before and after it. Returns nullopt when the clip cannot be loaded,
// which lets the caller skip the test instead of failing it.
std::optional<std::vector<std::int16_t>> spoken(const std::string& name, std::size_t lead_ms, std::size_t tail_ms) {
    auto speech = fx::load(name);
    if (!speech) return std::nullopt;
    const fx::Samples lead = fx::silence(fx::ms(lead_ms));
    const fx::Samples tail = fx::silence(fx::ms(tail_ms));
    return fx::concat({&lead, &*speech, &tail});
}

// The full path with both tracks: one chunk for each, an existing summary, and quality measures on
// the microphone track alone.
TEST_F(RecordingWorker, ATwoTrackRecordingEndsDoneWithItsTranscript) {
    config_.audio.vad = "earshot";
    auto mic = spoken("espeak_en_us_0", 500, 1000);
    auto system = spoken("espeak_en_gb_f3_0", 1000, 1000);
    if (!mic || !system) GTEST_SKIP() << fx::missing_reason();
    start();
    // Different words: a microphone segment repeating the system audio is its echo.
    backend_->queue_timed(answer("good morning"));
    // Answers are used in the order they were queued. The microphone track is sent first, so this
    // one goes to the system track.
    backend_->queue_timed(answer("hello there"));
    // The system track starts 250 ms late. At 16 samples a millisecond that is 250 * 16 = 4000
    // samples, the lag checked below.
    const fs::path folder = store({{TrackChannel::Mic, mic, 0}, {TrackChannel::System, system, 250}});
    {
        // The record is changed and saved before queue(), since the job is made from the saved
        // record. The older summary is there to be marked stale by the new transcript.
        RecordingMeta meta = load(folder);
        meta.summary = "an older summary";
        meta.tracks[0].quality = recording::TrackQuality{};
        meta.tracks[0].quality->vad = "earshot";
        meta.tracks[0].quality->speech_share = 0.5f;  // as measured at the stop
        ASSERT_TRUE(recording::save_meta(folder, meta));
    }
    queue(folder);
    const RecordingMeta done = wait_for(folder, recording::RecordingPhase::Done);
    const std::string id = done.id;
    const fs::path md = folder / (id + ".md");

    EXPECT_EQ(log_.count("processing recording " + id + " with openai (model "), 1u) << log_.joined_messages();
    EXPECT_EQ(log_.count(", mic in en, system audio in en, speakers off)"), 1u);
    EXPECT_EQ(log_.count("mic track: "), 1u);
    EXPECT_EQ(log_.count("system track: "), 1u);
    EXPECT_EQ(log_.count("recording " + id + ": mic track (en) gave 1 segment(s)"), 1u);
    EXPECT_EQ(log_.count("recording " + id + " transcript ready: " + md.string()), 1u);
    EXPECT_EQ(notices_->wait_for(1, 10s), std::vector<std::string>{"Recording transcript ready: " + md.string()});
    EXPECT_EQ(lag_.load(), 4000) << "a system track 250 ms late";
    EXPECT_EQ(built(), 0u) << "the dictation's back end serves";
    EXPECT_EQ(backend_->timed_calls().size(), 2u);

    ASSERT_EQ(done.segments.size(), 2u);
    EXPECT_EQ(done.segments[0].speaker, "me");
    EXPECT_EQ(done.segments[0].channel, TrackChannel::Mic);
    EXPECT_EQ(done.segments[1].speaker, "others");
    EXPECT_EQ(done.segments[1].text, "hello there");
    // On the track's own time: each answer starts where its speech region does.
    EXPECT_LT(done.segments[0].start_ms, 500u);
    // The clip follows 1000 ms of silence and its speech region may open a little early. A start
    // near 0 would mean that the answer's own 0 was kept and not shifted to the region.
    EXPECT_GE(done.segments[1].start_ms, 600u);
    EXPECT_LT(done.segments[1].start_ms, 1000u);
    ASSERT_EQ(done.speakers.size(), 2u);
    EXPECT_EQ(done.speakers[0].name, "Ann Lee");
    EXPECT_EQ(done.speakers[0].source, "self");
    EXPECT_EQ(done.speakers[1].name, "Others");
    EXPECT_EQ(done.diarization, std::optional<std::string>("off"));
    EXPECT_EQ(done.backend, std::optional<std::string>("openai"));
    EXPECT_EQ(done.attempts, 1u);
    // The summary stored before the run was made without this transcript, so it is marked as out
    // of date.
    EXPECT_TRUE(done.summary_stale);
    EXPECT_FALSE(done.error);
    // Measured only where the stop left no measures.
    EXPECT_EQ(done.tracks[0].quality->speech_share, 0.5f);
    ASSERT_TRUE(done.tracks[1].quality);
    // The system track came without measures, so the worker made them and noted the detector it
    // used.
    EXPECT_EQ(done.tracks[1].quality->vad, "earshot");
    EXPECT_NE(parlox::testing::read_file(md).find("hello there"), std::string::npos);
    // The chunk cache goes once the transcript is stored; a failed job keeps it for the retry.
    EXPECT_FALSE(fs::exists(folder / ".cache"));
}

// Runs one job for each pair of names. "local-whisper" and "local" count as the same back end, so
// none is built; a different name makes the worker build its own.
TEST_F(RecordingWorker, TheDictationsBackEndIsReusedOnlyUnderTheSameName) {
    struct Case {
        // The dictation's back end, the recording's back end, and how many back ends the worker is
        // expected to build.
        std::string general;
        std::string recording;
        std::size_t built;
    };
    for (const Case& c : {Case{"local-whisper", "local", 0}, Case{"openai", "groq", 1}}) {
        // Gives each case its own context and worker. The fixture itself lives on through the
        // loop, so built_ has to be emptied by hand.
        fresh_context();
        {
            std::lock_guard lock(m_);
            built_.clear();
        }
        config_.general.backend = c.general;
        config_.recording->backend = c.recording;
        config_.recording->audio_retention_days = 0;  // swept after the job
        start();
        const fs::path folder =
            store({{TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000), 0}}, "on " + c.recording);
        queue(folder);
        const RecordingMeta done = wait_for(folder, recording::RecordingPhase::Done);
        EXPECT_EQ(built(), c.built) << c.recording;
        // The record keeps the name from the recording settings, also when the dictation's back
        // end did the work.
        EXPECT_EQ(done.backend, std::optional<std::string>(c.recording));
        if (c.built == 1) {
            std::lock_guard lock(m_);
            EXPECT_EQ(built_.front(), "groq");
        }
        // The sweep comes after the job, so the record can say Done while the audio is still
        // there. Waiting for the flag first makes the folder check below meaningful.
        EXPECT_TRUE(eventually([&] { return load(folder).audio_deleted; }, 30s));
        EXPECT_FALSE(fs::exists(folder / "audio"));
        EXPECT_TRUE(eventually(
            [&] { return log_.count("deleted recording audio past retention: " + folder.string()) == 1; }, 30s));
    }
}

// Both tracks are named in the record but have no file. The job fails with one error for the
// recording and one note for each track, in track order.
TEST_F(RecordingWorker, NoAudioFailsWithOneNotePerMissingTrackAndNoDoubles) {
    start();
    const fs::path folder = store({{TrackChannel::Mic, std::nullopt, 0}, {TrackChannel::System, std::nullopt, 0}});
    queue(folder);
    RecordingMeta failed = wait_for(folder, recording::RecordingPhase::Failed);
    const std::string id = failed.id;
    EXPECT_EQ(failed.error, std::optional<std::string>("no recorded audio found for recording " + id));
    const std::vector<std::string> notes = {"mic audio missing: " + (folder / "audio/mic.wav").string(),
                                            "system audio missing: " + (folder / "audio/system.wav").string()};
    EXPECT_EQ(failed.errors, notes);
    EXPECT_EQ(notices_->wait_for(1, 10s),
              std::vector<std::string>{"Recording transcription failed: no recorded audio found for recording " + id +
                                       ". Retry with: parlox recording retry " + id});
    EXPECT_EQ(log_.count("recording " + id + " transcription failed: no recorded audio found"), 1u);

    queue(folder);
    // The record still says Failed from the first run, so waiting for that phase alone could
    // return before the second run. The second log line proves that it has ended.
    EXPECT_TRUE(eventually([&] { return log_.count("transcription failed: no recorded audio") == 2; }, 30s));
    failed = wait_for(folder, recording::RecordingPhase::Failed);
    EXPECT_EQ(failed.errors, notes) << "a second run adds no note twice";
    // Queuing the job directly goes on counting, 1 and then 2; the retry command starts the count
    // again.
    EXPECT_EQ(failed.attempts, 2u);
}

// A track's file name comes from the record, so it could point anywhere. One that leads out of the
// recording's folder counts as missing audio.
TEST_F(RecordingWorker, ATrackNamedOutsideItsFolderIsNeverRead) {
    start();
    const fs::path folder = store({{TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000), 0}});
    // A readable track is put exactly where the changed name leads, so the failure cannot come
    // from a file that does not exist.
    parlox::testing::write_track_file(folder.parent_path() / "mic.wav", parlox::testing::tone_bursts(1, 1000, 1000));
    RecordingMeta meta = load(folder);
    meta.tracks[0].file = "../mic.wav";
    ASSERT_TRUE(recording::save_meta(folder, meta));
    queue(folder);
    const RecordingMeta failed = wait_for(folder, recording::RecordingPhase::Failed);
    EXPECT_EQ(failed.errors,
              std::vector<std::string>{"mic audio missing: ../mic.wav is not a track file of this recording"});
    // Nothing reached the back end, so the file outside the folder was not sent either.
    EXPECT_TRUE(backend_->timed_calls().empty());
}

// Four chunks succeed and the fifth fails for good. The retry takes the first four from the cache
// and sends the remaining four.
TEST_F(RecordingWorker, ARetrySendsOnlyTheChunksThatFailedOrWereNeverSent) {
    // The retry names the language the recording had: its chunks stay valid.
    config_.general.language = "de";
    // A request may hold 2 s. Bursts of 1 s with 3 s between them do not fit together in that, so
    // eight bursts become eight chunks.
    backend_->set_max_request_secs(2);
    start();
    const fs::path folder = store({{TrackChannel::System, parlox::testing::tone_bursts(8, 1000, 3000), 0}});
    // Four queued answers serve chunks 1 to 4. When the queue is empty, the standing answer set on
    // the next line takes over, so chunk 5 and its retries get the error.
    for (int i = 0; i < 4; ++i) backend_->queue_timed(answer("chunk " + std::to_string(i + 1)));
    backend_->timed_answer_with(std::unexpected(transcription::http_status_error(500, std::nullopt, "boom")));
    queue(folder);
    const RecordingMeta failed = wait_for(folder, recording::RecordingPhase::Failed);
    const std::string id = failed.id;
    // The error is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("failed to transcribe the system track: ")) << *failed.error;
    EXPECT_NE(failed.error->find("HTTP 500"), std::string::npos) << *failed.error;
    const auto bodies = notices_->wait_for(1, 10s);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0].starts_with("Recording transcription failed: failed to transcribe the system track: "));
    EXPECT_TRUE(bodies[0].ends_with(". Retry with: parlox recording retry " + id)) << bodies[0];
    EXPECT_EQ(backend_->timed_calls().size(), 4u + 4u) << "chunk 5 sent once and retried three times";
    // Holds the answers for chunks 1 to 4, without which the retry would have to send them again.
    EXPECT_TRUE(fs::exists(folder / ".cache"));

    // Replaces the standing error, so each chunk the retry sends now succeeds.
    backend_->timed_answer_with(answer("mended"));
    auto retry = action(ipc::RecordingAction::Retry);
    retry.id = id;
    retry.options.language = "de";
    const ipc::Response reply = command(retry);
    ASSERT_TRUE(status_of(reply)) << error_of(reply);
    EXPECT_EQ(log_.count("recording " + id + " queued for transcription again (mic in de, system audio in de)"), 1u)
        << log_.joined_messages();
    const RecordingMeta done = wait_for(folder, recording::RecordingPhase::Done);
    // One line for each of the chunks 1 to 4, which were answered before the failure.
    EXPECT_EQ(log_.count("reusing a cached system chunk from sample "), 4u);
    const auto calls = backend_->timed_calls();
    ASSERT_EQ(calls.size(), 8u + 4u) << "chunks 5 to 8 only";
    EXPECT_EQ(calls.back().options.language, "de");
    EXPECT_EQ(done.attempts, 1u) << "the retry starts the count again";
    ASSERT_EQ(done.segments.size(), 8u);
    // The first text comes from the cache and the last from the retry; both end up in one
    // transcript, in track order.
    EXPECT_EQ(done.segments[0].text, "chunk 1");
    EXPECT_EQ(done.segments[7].text, "mended");
    EXPECT_FALSE(fs::exists(folder / ".cache"));
}

// A retry is refused when the recording has no audio file, and when its job is already with the
// worker.
TEST_F(RecordingWorker, RetryRefusesRunningQueuedAndAudiolessRecordings) {
    start();
    const fs::path gone = store({{TrackChannel::Mic, std::nullopt, 0}}, "gone");
    auto retry = action(ipc::RecordingAction::Retry);
    retry.id = load(gone).id;
    EXPECT_EQ(error_of(command(retry)), "recording " + *retry.id +
                                            " has no audio left to transcribe (deleted by audio_retention_days)");
    // Keeps the job inside its back end call, so the recording is still being worked on when the
    // retry arrives.
    backend_->hold_timed(true);
    const fs::path held = store({{TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000), 0}}, "held");
    queue(held);
    ASSERT_TRUE(eventually([&] { return backend_->timed_started() == 1; }, 30s));
    retry.id = load(held).id;
    // Position 0 means that the error begins with this text; the rest of its wording is left open.
    EXPECT_EQ(error_of(command(retry)).find("recording " + *retry.id), 0u);
    backend_->hold_timed(false);
    // The refused retry did not disturb the running job, which finishes once the hold is lifted.
    wait_for(held, recording::RecordingPhase::Done);
}

// The first job is held while a summary and then a second transcription queue up behind it. The
// first then throws, and the worker must go on, taking the transcription before the summary.
TEST_F(RecordingWorker, TranscriptionsOvertakeWaitingSummariesAndThrowsDoNotStopTheLoop) {
    start();
    backend_->hold_timed(true);
    const fs::path first = store({{TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000), 0}}, "first");
    // Has no audio and serves as a summary job. That job fails, but its failure line in the log is
    // enough to show when it ran.
    const fs::path summary = store({{TrackChannel::Mic, std::nullopt, 0}}, "summary");
    const fs::path second = store({{TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000), 0}}, "second");
    queue(first);
    ASSERT_TRUE(eventually([&] { return backend_->timed_started() == 1; }, 30s));
    // Queued before the second transcription on purpose: plain first-in, first-out order would run
    // the summary first.
    queue(summary, true);
    queue(second);
    // Set while the first call is still held, so it is that call which throws when the hold is
    // lifted.
    backend_->throw_next_timed("the engine fell over");
    backend_->hold_timed(false);
    const RecordingMeta crashed = wait_for(first, recording::RecordingPhase::Failed);
    EXPECT_EQ(crashed.error, std::optional<std::string>("processing crashed: the engine fell over"));
    wait_for(second, recording::RecordingPhase::Done);
    const std::string summary_ran_line = "recording " + load(summary).id + " summary failed: ";
    // The log is copied only after the summary's line is in it; otherwise summary_ran could stay 0
    // and the comparison would fail.
    ASSERT_TRUE(eventually([&] { return log_.count(summary_ran_line) == 1; }, 30s));
    const auto lines = log_.messages();
    // Positions in the log stand for the order of events, as both lines go through the same
    // capture.
    std::size_t second_done = 0, summary_ran = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("recording " + load(second).id + " transcript ready") != std::string::npos) second_done = i;
        if (lines[i].find(summary_ran_line) != std::string::npos) summary_ran = i;
    }
    EXPECT_LT(second_done, summary_ran) << log_.joined_messages();
}

// The hold is not lifted in this test, so the job can end in no other way than by being stopped.
TEST_F(RecordingWorker, StoppingTheRecordersTasksEndsAJobMidChunk) {
    start();
    backend_->hold_timed(true);
    const fs::path folder = store({{TrackChannel::Mic, parlox::testing::tone_bursts(1, 1000, 1000), 0}});
    queue(folder);
    ASSERT_TRUE(eventually([&] { return backend_->timed_started() == 1; }, 30s));
    const auto aborted_at = std::chrono::steady_clock::now();
    recorder().tasks().abort_all();
    ASSERT_TRUE(eventually([&] { return recorder().tasks().size() == 0; }, 10s));
    // The stop has to break into a call in progress, not wait for it to return.
    EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 1s);
    // Left for the next start, not failed.
    EXPECT_EQ(load(folder).status, recording::RecordingPhase::Processing);
    EXPECT_TRUE(notices_->bodies().empty());
}

// The echo removal is long computation and not a wait, so it has to watch its stop token to end
// early. This runs the real removal and looks at how it ended.
TEST_F(RecordingWorker, StoppingTheRecordersTasksEndsTheEchoRemoval) {
    // Ten minutes of far-end noise heard 5 ms late: far more work than the test waits.
    std::mt19937 gen(3);
    std::normal_distribution<double> d(0.0, 3000.0);
    std::vector<std::int16_t> system(600 * 16000);
    // Clamped first, because a double outside the 16-bit range cannot be converted to int16_t with
    // a defined result.
    for (auto& v : system) v = static_cast<std::int16_t>(std::clamp(d(gen), -32768.0, 32767.0));
    std::vector<std::int16_t> mic(system.size(), 0);
    // 80 samples at 16 per millisecond are the 5 ms. The copy stops 80 samples early to stay
    // inside mic, whose first 80 samples remain 0.
    std::copy(system.begin(), system.end() - 80, mic.begin() + 80);
    std::atomic<int> state{0};  // 1 running, 2 stopped, 3 ended otherwise
    echo_ = [&state](const recording::EchoRequest& r, std::stop_token stop) {
        state = 1;
        auto out = recording::cancel_mic_echo(r, std::move(stop));
        // A removal that finishes, or fails with another message, gives 3, so 2 stands for a stop
        // and nothing else.
        state = !out && out.error().message() == recording::echo::kEchoStopped ? 2 : 3;
        return out;
    };
    start();
    const fs::path folder = store({{TrackChannel::Mic, mic, 0}, {TrackChannel::System, system, 0}});
    queue(folder);
    ASSERT_TRUE(eventually([&] { return state == 1; }, 30s));
    const auto aborted_at = std::chrono::steady_clock::now();
    recorder().tasks().abort_all();
    ASSERT_TRUE(eventually([&] { return recorder().tasks().size() == 0; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 1s);
    // The removal can still be winding down after its task is gone. Waiting for its last write
    // also matters because state is a local that the lambda holds by reference.
    ASSERT_TRUE(eventually([&] { return state != 1; }, 10s));
    EXPECT_EQ(state, 2) << "the removal ran to its end before the stop";
    // A stopped removal leaves neither a partial file nor a finished one, so a later run cannot
    // take half a track for the result.
    EXPECT_FALSE(fs::exists(folder / ".cache" / "mic-echo-cancelled.wav.tmp"));
    EXPECT_FALSE(fs::exists(folder / ".cache" / "mic-echo-cancelled.wav"));
    EXPECT_EQ(load(folder).status, recording::RecordingPhase::Processing);
}

// Calls the notice function directly, with no worker. The notice is built from the record's error
// notes: dropped names are counted, and the reason for missing speakers is quoted.
TEST(TranscriptReadyNotice, NamesDroppedSpeakerNamesAndWhySpeakersWereNotSeparated) {
    struct Case {
        std::vector<std::string> errors;
        std::string want;
    };
    const fs::path md = "/r/x/x.md";
    // Longer than the notice allows: of the 250 characters, 200 are shown, followed by "...".
    const std::string long_reason(250, 'r');
    const std::vector<Case> cases = {
        {{}, "Recording transcript ready: /r/x/x.md"},
        {{"a speaker name you gave was dropped: Bo"}, "Recording transcript ready; 1 speaker name you gave no longer matches a voice: /r/x/x.md"},
        {{"a speaker name you gave was dropped: Bo", "a speaker name you gave was dropped: Cy"},
         "Recording transcript ready; 2 speaker names you gave no longer match a voice: /r/x/x.md"},
        {{"speakers were not separated: the sidecar failed"},
         "Recording transcript ready, without speakers (the sidecar failed): /r/x/x.md"},
        {{"speakers were not separated: " + long_reason},
         "Recording transcript ready, without speakers (" + long_reason.substr(0, 200) + "...): /r/x/x.md"},
    };
    for (const Case& c : cases) {
        RecordingMeta meta;
        meta.errors = c.errors;
        EXPECT_EQ(transcript_ready_notice(md, meta), c.want);
    }
}


// An ASR sidecar that takes the upload and then trickles its answer (or
// keeps silent) is cut off at its total limit, retried like one that does
// not answer, and then the job fails with "did not answer", never the
// network wait; the worker goes on with the next meeting.
TEST_F(RecordingWorker, ASidecarThatHangsFailsItsJobAndTheNextMeetingIsTranscribed) {
    // How the sidecar hangs; the name appears in the trace of a failed check.
    struct Case {
        const char* name;
        parlox::testing::FakeHttpServer::Reply hang;
    };
    parlox::testing::FakeHttpServer::Reply trickle;
    trickle.content_type = "application/json";
    // 200 pieces at 100 ms each last 20 s, far past the limit. Blanks may come before a JSON
    // value, so the client sees an answer that has begun but has no content yet.
    trickle.chunks = std::vector<std::string>(200, " ");
    trickle.chunk_interval = 100ms;
    parlox::testing::FakeHttpServer::Reply silent;
    // Sends nothing for 20 s, which also outlasts the limit of a single attempt.
    silent.silence = 20s;
    for (const Case& c : {Case{"trickling", trickle}, Case{"silent", silent}}) {
        SCOPED_TRACE(c.name);
        fresh_context();
        parlox::testing::FakeHttpServer sidecar;
        // Five attempts of the first meeting's chunk, then answers.
        for (int i = 0; i < 5; ++i) sidecar.queue(c.hang);
        parlox::testing::FakeHttpServer::Reply answered;
        answered.body = R"({"segments": [{"start": 0, "end": 1, "text": "the next meeting"}]})";
        // Served once the five queued hangs are used up, so the second meeting gets it.
        sidecar.reply_with(answered);
        config_.recording->backend = "asr-sidecar";
        // Does by hand what start() does, because this test needs the real sidecar client where
        // start() puts in the fake.
        ctx();
        ctx_->backend = backend_;
        WorkerSeams seams;
        const auto limit = 500ms;
        // Captures the sidecar and the limit of this iteration by reference, so it serves jobs
        // that end within the iteration.
        seams.make_backend = [&](std::string_view, const config::Config&) {
            transcription::HttpBackendDeps deps;
            deps.pool = &rt_.blocking();
            deps.sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
            // The clip's length comes on top of this base: 0.5 s + 1.5 s gives 2 s for each
            // attempt.
            deps.sidecar_answer_base = limit;
            return std::shared_ptr<const transcription::TranscriptionBackend>(
                std::make_shared<transcription::AsrSidecarBackend>(sidecar.url("/transcribe"), std::nullopt, deps));
        };
        seams.retry_sleep = [](transcription::Wait) -> runtime::Task<void> { co_return; };
        seams.account_comment = [] { return std::optional<std::string>("Ann Lee"); };
        start_processing_worker(ctx_, std::move(seams));

        const auto tone = parlox::testing::tone_bursts(1, 1000, 500);
        const fs::path hung = store({{TrackChannel::Mic, tone, 0}}, "hung");
        const fs::path next = store({{TrackChannel::Mic, tone, 0}}, "next");
        const auto t0 = std::chrono::steady_clock::now();
        // The order decides who gets which reply: the first job uses up the five hangs, and the
        // second finds the answer.
        queue(hung);
        queue(next);
        const RecordingMeta failed = wait_for(hung, recording::RecordingPhase::Failed);
        // Five attempts, each cut at its 0.5 s and the clip's 1.5 s.
        const auto took = std::chrono::steady_clock::now() - t0;
        // 5 * (0.5 s + 1.5 s) = 10 s for the attempts, and 10 s more for a slow machine.
        EXPECT_LT(took, 5 * (limit + 1500ms) + 10s);
        ASSERT_TRUE(failed.error);
        // The 110 s in the message are not spent here, as both sleep seams return at once.
        EXPECT_NE(failed.error->find("the transcription service did not answer after 110 s of retries: the request to " +
                                     sidecar.url("/transcribe") + " timed out"),
                  std::string::npos)
            << *failed.error;
        // A sidecar that hangs is a failure to report to the user, not a reason to hold the job
        // until the network is back.
        EXPECT_FALSE(failed.network_wait);
        const RecordingMeta done = wait_for(next, recording::RecordingPhase::Done);
        ASSERT_EQ(done.segments.size(), 1u);
        EXPECT_EQ(done.segments[0].text, "the next meeting");
        // Five attempts for the first meeting and one for the second.
        EXPECT_EQ(sidecar.requests().size(), 6u);
        // One notice for each meeting. The jobs run in turn, so the first one is the failure.
        const auto bodies = notices_->wait_for(2, 10s);
        ASSERT_FALSE(bodies.empty());
        EXPECT_TRUE(bodies[0].starts_with("Recording transcription failed: ")) << bodies[0];
        EXPECT_NE(bodies[0].find("did not answer"), std::string::npos) << bodies[0];
        EXPECT_EQ(bodies[0].find("network"), std::string::npos) << bodies[0];
        EXPECT_TRUE(bodies[0].ends_with(". Retry with: parlox recording retry " + failed.id)) << bodies[0];
        EXPECT_EQ(log_.count("waiting for the network"), 0u) << log_.joined_messages();
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
