// Summaries through the real processing worker, the chat model a fake on
// 127.0.0.1: asked for with `summarize` or made after a transcription, written
// back only for the transcript they were made from, dropped when the
// recording stays busy, and resumed or given up at the next start.
#include "daemon/recording/summary_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "daemon/recording/recovery.hpp"
#include "llm/llm_fixture.hpp"
#include "recording_lifecycle_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/json_text.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeHttpServer;
using recording::RecordingMeta;
using recording::RecordingPhase;
using recording::SummaryTrigger;
using recording::TitleSource;
using recording::TrackChannel;

// The content is itself JSON text inside a JSON reply, so it is quoted first: its own quotation
// marks and line breaks are escaped and it travels as a single string.
FakeHttpServer::Reply chat_reply(const std::string& content) {
    return llm::testing::json_reply(llm::testing::one_choice(parlox::testing::json_quote(content)));
}

// Puts a space before each word but the first, so words(3) gives "word word word" and words(0) an
// empty string. The number of words is thus exact.
std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? " word" : "word";
    return s;
}

// Joins the lifecycle fixture to a fake chat server. A test changes `config_` or the server's
// reply, starts the worker and sends or queues a summary; the outcome then shows in the notices,
// the log and the record on disk. The worker runs beside the test, so most checks have to wait for
// it.
class RecordingSummary : public LifecycleFixture {
protected:
    RecordingSummary() {
        config_.llm.emplace();
        config_.llm->api_key = "sk-test-summary";
        config_.llm->model = "gpt-test";
        // `chat_` is a member and so already built when this body runs; its address can be used
        // here.
        config_.llm->api_url = chat_.url("/v1/chat/completions");
        // The default answer, with a title and a second-level heading, both of which the first
        // test follows into the record.
        chat_.reply_with(chat_reply(R"({"title": "Budget Talk", "summary": "## Budget\nAll agreed."})"));
    }

    // A transcribed recording of 80 words by the user and Joss.
    fs::path transcribed(const std::string& title = "", RecordingPhase status = RecordingPhase::Done) {
        // No tracks are given: a summary is made from the segments and speakers in the record, not
        // from audio.
        const fs::path folder = store(status, {}, title);
        change(folder, [](RecordingMeta& m) {
            recording::Speaker me;
            me.id = "me";
            me.name = "Maren";
            recording::Speaker joss;
            joss.id = "S1";
            joss.name = "Joss";
            m.speakers = {me, joss};
            // 60 + 20 = 80 words, enough for the model to be asked, unlike the four words of the
            // automatic test below. Joss stands at index 1 in both lists, and the write-back test
            // relies on that.
            m.segments = {{0, 4000, "me", TrackChannel::Mic, words(60)},
                          {5000, 9000, "S1", TrackChannel::System, words(20)}};
        });
        return folder;
    }
    // Only builds the command; the test sends it with command().
    ipc::cmd::Recording summarize(const fs::path& folder) {
        auto c = action(ipc::RecordingAction::Summarize);
        c.id = folder.filename().string();
        return c;
    }
    static std::string md_of(const fs::path& folder) {
        return (folder / (folder.filename().string() + ".md")).string();
    }
    // Until the worker is idle again and the log holds `line`.
    bool logged(const std::string& line, std::size_t times = 1) {
        // Waits for the log line alone; idle() is the wait for the worker. The count covers the
        // whole log so far, so a second occurrence needs `times` = 2. A timeout gives false and
        // leaves the failure to the caller.
        return parlox::testing::eventually([&] { return log_.count(line) >= times; }, 30s);
    }
    // Needed between two summaries in one test: a notice or a log line can come out while the
    // worker is still busy with the job.
    bool idle() {
        return parlox::testing::eventually(
            [&] { return recorder().book().locked_status().phase == ipc::RecordingPhase::Idle; }, 30s);
    }
    // A summary job as the action queues it, straight onto the queue.
    void queue_summary_job(const fs::path& folder, SummaryTrigger trigger = SummaryTrigger::Asked) {
        ProcessingJob job = job_from_meta(folder, load(folder));
        job.summary = true;
        // The mark is saved before the job is queued, so the worker cannot finish the job first
        // and leave a mark behind it.
        ASSERT_TRUE(recording::mark_summary_pending(folder, trigger));
        queue(job);
    }

    FakeHttpServer chat_;
};

TEST_F(RecordingSummary, SummarizeQueuesItAndTheWorkerWritesItBack) {
    start_worker();
    const fs::path folder = transcribed();
    const std::string id = folder.filename().string();
    const ipc::Response reply = command(summarize(folder));
    ASSERT_TRUE(status_of(reply)) << error_of(reply);
    EXPECT_EQ(log_.count("recording " + id + " queued for a summary"), 1u);
    // Waits for the first notice and checks that it is the only one.
    EXPECT_EQ(notices_->wait_for(1, 30s), std::vector<std::string>{"Recording summary ready: " + md_of(folder)});
    EXPECT_TRUE(logged("recording " + id + " summary ready: " + md_of(folder))) << log_.joined_messages();
    const RecordingMeta done = load(folder);
    // The answer's "## Budget" is stored one level lower, as "###". In the transcript it stands
    // under the file's own "## Summary" and must not look like a section beside it.
    EXPECT_EQ(done.summary, "### Budget\nAll agreed.");
    EXPECT_EQ(done.summary_model, "gpt-test");
    // The recording was stored with an empty title, so the model's is taken and its source noted.
    EXPECT_EQ(done.title, "Budget Talk");
    EXPECT_EQ(done.title_source, TitleSource::Llm);
    EXPECT_TRUE(done.summarized_at);
    EXPECT_FALSE(done.summary_pending);
    EXPECT_NE(parlox::testing::read_file(md_of(folder)).find("## Summary\n\n### Budget\nAll agreed."),
              std::string::npos);
    ASSERT_EQ(chat_.requests().size(), 1u);

    // The user's title stays.
    const fs::path titled = transcribed("Weekly sync");
    ASSERT_TRUE(status_of(command(summarize(titled))));
    EXPECT_EQ(notices_->wait_for(2, 30s).size(), 2u);
    // The same default answer offers "Budget Talk" again. The summary has to be in the record
    // before the title is checked, or the check would pass too early.
    EXPECT_TRUE(parlox::testing::eventually([&] { return load(titled).summary.has_value(); }, 30s));
    EXPECT_EQ(load(titled).title, "Weekly sync");
    EXPECT_EQ(load(titled).title_source, TitleSource::User);
}

TEST_F(RecordingSummary, SummarizeIsRefusedWithoutLlmOrTranscriptAndQueuesNothing) {
    start_worker();
    // The [llm] section is still there for this one, so the refusal can only come from the
    // recording's status.
    const fs::path processing = transcribed("", RecordingPhase::Processing);
    EXPECT_EQ(error_of(command(summarize(processing))),
              "recording " + processing.filename().string() +
                  " has no transcript yet (status processing): summarize it once it is transcribed");
    // The section is removed between the two calls, so that the new context is made without it.
    fresh_context();
    config_.llm.reset();
    start_worker();
    const fs::path done = transcribed();
    EXPECT_EQ(error_of(command(summarize(done))),
              "a summary needs the [llm] section in config.toml (api_key, model and api_url, as for command mode)");
    // A refused request must leave no mark, or the next start would take it for a summary that was
    // cut off.
    EXPECT_FALSE(load(done).summary_pending);
    EXPECT_TRUE(recorder().book().locked_status().queued.empty());
    EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(RecordingSummary, ASecondFailureReplacesTheFirstNote) {
    // The same failing answer serves both rounds.
    FakeHttpServer::Reply broken;
    broken.status = 500;
    broken.body = R"({"error": {"message": "the model fell over"}})";
    chat_.reply_with(broken);
    start_worker();
    const fs::path folder = transcribed();
    const std::string id = folder.filename().string();
    // The round is also the expected number of notices and log lines, as both add up over the
    // test.
    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(status_of(command(summarize(folder))));
        const auto bodies = notices_->wait_for(round, 30s);
        ASSERT_EQ(bodies.size(), round);
        EXPECT_TRUE(bodies.back().starts_with("Recording summary failed: ")) << bodies.back();
        // The notice has an opening of its own, so the phrase from the record must not be repeated
        // inside it.
        EXPECT_EQ(bodies.back().find("the summary was not made"), std::string::npos) << bodies.back();
        ASSERT_TRUE(logged("recording " + id + ": the summary was not made: ", round));
        // The second request is sent only after the first job has fully ended, its note included.
        ASSERT_TRUE(idle());
    }
    const RecordingMeta failed = load(folder);
    // Two failures leave one error: the second note takes the place of the first, where adding it
    // would let the list grow with each retry.
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_TRUE(failed.errors[0].starts_with("the summary was not made: ")) << failed.errors[0];
    EXPECT_FALSE(failed.summary);
    EXPECT_FALSE(failed.summary_pending);
}

TEST_F(RecordingSummary, TheWriteBackGuardDropsAnotherTranscriptAndMarksRenamedSpeakersStale) {
    start_worker();
    const fs::path folder = transcribed();
    const std::string id = folder.filename().string();
    // What happens to the record while the model thinks.
    std::function<void(RecordingMeta&)> meanwhile;
    chat_.reply_by([&](const FakeHttpServer::Request&) {
        RecordingMeta m = load(folder);
        meanwhile(m);
        // Saved straight to disk, past the recorder, so the write-back can notice the change only
        // by reading the record again.
        EXPECT_TRUE(recording::save_meta(folder, m));
        return chat_reply(R"({"summary": "Made."})");
    });
    // The text of a segment differs from what the model was given, so its summary no longer fits
    // and is dropped without a notice.
    meanwhile = [](RecordingMeta& m) { m.segments[1].text = "transcribed again"; };
    ASSERT_TRUE(status_of(command(summarize(folder))));
    EXPECT_TRUE(logged("recording " + id + " was deleted or transcribed again during its summary; the summary is dropped"))
        << log_.joined_messages();
    EXPECT_FALSE(load(folder).summary);
    EXPECT_TRUE(notices_->bodies().empty());
    // The server's reply reads `meanwhile`, so it is replaced only when no job is running.
    ASSERT_TRUE(idle());

    // Only a name changes here and the words stay the same. The summary is kept but marked stale,
    // since it may still use the old name.
    meanwhile = [](RecordingMeta& m) { m.speakers[1].name = "Joss Berg"; };
    ASSERT_TRUE(status_of(command(summarize(folder))));
    EXPECT_EQ(notices_->wait_for(1, 30s), std::vector<std::string>{"Recording summary ready: " + md_of(folder)});
    const RecordingMeta stale = load(folder);
    EXPECT_EQ(stale.summary, "Made.");
    EXPECT_TRUE(stale.summary_stale);
    // The write-back must go into the record as it is now. Saving the copy taken before the
    // request would undo the renaming.
    EXPECT_EQ(stale.speakers[1].name, "Joss Berg");
}

TEST_F(RecordingSummary, ARecordingBusyForThirtySecondsKeepsItsPendingSummary) {
    start_worker();
    const fs::path folder = transcribed();
    const std::string id = folder.filename().string();
    // Renamed, say, while the model thinks; the renaming does not end.
    std::mutex m;
    // Declared outside the reply, so the claim lasts beyond it and the recording stays busy for
    // the rest of the test.
    std::optional<RecordingClaim> claim;
    chat_.reply_by([&](const FakeHttpServer::Request&) {
        // The reply runs on the server's side while the test polls `claim`, so both take the lock.
        std::lock_guard lock(m);
        if (auto c = recorder().book().claim_for_rewrite(id)) claim = std::move(*c);
        return chat_reply(R"({"summary": "Made."})");
    });
    queue_summary_job(folder);
    // The request is on record before its answer is made.
    ASSERT_TRUE(parlox::testing::eventually([&] {
        std::lock_guard lock(m);
        return claim.has_value();
    }, 30s));
    // The write-back asks every 50 ms of the recorder's clock.
    const auto first = clock_->now();
    // The first two steps check the pace of 50 ms: the write-back must be asleep until just these
    // times.
    ASSERT_TRUE(clock_->advance_when_sleeping_until(first + 50ms));
    ASSERT_TRUE(clock_->advance_when_sleeping_until(first + 100ms));
    // A jump to one millisecond before the limit. The write-back wakes, fails again, and would
    // next wake at 30.049 s; it is expected to sleep only until 30 s, the limit itself.
    clock_->advance_to(first + 29'999ms);
    ASSERT_TRUE(clock_->wait_for_sleeper(first + 30s));
    // Nothing may be given up before the full 30 s.
    EXPECT_EQ(log_.count("stayed busy"), 0u);
    clock_->advance_to(first + 30s);
    EXPECT_TRUE(logged("recording " + id +
                       " stayed busy for 30s; its summary is dropped, and made again at the next start if it was asked "
                       "for or summaries are still on"));
    // The mark outlives the dropped summary, and recovery goes by it at the next start. For that
    // reason there is no notice of a failure either.
    EXPECT_EQ(load(folder).summary_pending, SummaryTrigger::Asked);
    EXPECT_FALSE(load(folder).summary);
    EXPECT_TRUE(notices_->bodies().empty());
}

TEST_F(RecordingSummary, ASummaryOfAFailedRecordingIsReportedAndItsMarkCleared) {
    start_worker();
    const fs::path folder = transcribed("", RecordingPhase::Failed);
    const std::string id = folder.filename().string();
    // Queued directly, because the action would refuse a failed recording at once. The worker has
    // to make the same check by itself.
    queue_summary_job(folder);
    const std::string why = "recording " + id + " has no transcript yet (status failed): summarize it once it is transcribed";
    EXPECT_EQ(notices_->wait_for(1, 30s), std::vector<std::string>{"Recording summary failed: " + why});
    EXPECT_TRUE(logged("recording " + id + " summary failed: " + why));
    // Polled, since the notice alone does not show that the record has been saved.
    EXPECT_TRUE(parlox::testing::eventually([&] { return !load(folder).summary_pending; }, 30s));
    EXPECT_TRUE(chat_.requests().empty());

    // A folder gone before its job ran: a log line, no notice.
    const fs::path gone = transcribed();
    // The job is made while the folder still exists, as its id and data come from the record.
    ProcessingJob job = job_from_meta(gone, load(gone));
    job.summary = true;
    fs::remove_all(gone);
    queue(job);
    EXPECT_TRUE(logged("recording " + job.id + " is gone; its summary is dropped"));
    // Still the one notice from the failed recording above.
    EXPECT_EQ(notices_->bodies().size(), 1u);
}

TEST_F(RecordingSummary, ATranscriptionQueuesTheAutomaticSummaryWhenSummariesAreOn) {
    // Set before the worker starts, so that its context has summaries switched on.
    config_.recording->summary = true;
    start_worker();
    // A transcript of four words, too few for the model.
    backend_->queue_timed(std::vector<transcription::Segment>{{0, 400, "just a few words", "0", std::nullopt}});
    const fs::path folder = store(RecordingPhase::Processing, one_mic_track(), "standup");
    queue(job_from_meta(folder, load(folder)));
    // The transcript is announced first and the summary second; the order is checked below.
    const auto bodies = notices_->wait_for(2, 30s);
    ASSERT_EQ(bodies.size(), 2u) << log_.joined_messages();
    EXPECT_TRUE(bodies[0].starts_with("Recording transcript ready")) << bodies[0];
    EXPECT_EQ(bodies[1], "Recording summary ready: " + md_of(folder));
    const RecordingMeta done = load(folder);
    // A fixed sentence takes the place of a summary. No model had a part in it, so none is named.
    EXPECT_EQ(done.summary, "Too short to summarize.");
    EXPECT_FALSE(done.summary_model);
    EXPECT_FALSE(done.summary_pending);
    EXPECT_TRUE(chat_.requests().empty()) << "no model for a few words";
}

TEST_F(RecordingSummary, RecoveryResumesAskedSummariesAndDropsAutomaticOnesWhenSummariesAreOff) {
    // No worker is started in this test, so what recovery queues stays in the book. Summaries are
    // off at this point.
    ctx();
    const fs::path asked = transcribed("asked");
    ASSERT_TRUE(recording::mark_summary_pending(asked, SummaryTrigger::Asked));
    const fs::path automatic = transcribed("automatic");
    ASSERT_TRUE(recording::mark_summary_pending(automatic, SummaryTrigger::Auto));
    // Not transcribed: left alone.
    const fs::path failed = transcribed("failed", RecordingPhase::Failed);
    // The mark alone is not enough: this recording has no transcript, so it is neither queued nor
    // stripped of its mark.
    ASSERT_TRUE(recording::mark_summary_pending(failed, SummaryTrigger::Auto));
    rt_.block_on(recover_recordings(ctx_));

    const std::string asked_id = asked.filename().string();
    const std::string auto_id = automatic.filename().string();
    EXPECT_EQ(recorder().book().locked_status().queued, std::vector<std::string>{asked_id});
    EXPECT_EQ(log_.count("recording " + asked_id + ": resuming its interrupted summary"), 1u);
    // Resuming keeps the mark. Should the daemon stop again before the summary is made, the next
    // start still finds it.
    EXPECT_EQ(load(asked).summary_pending, SummaryTrigger::Asked);
    EXPECT_EQ(log_.count("recording " + auto_id +
                         ": its automatic summary is not made: [recording] summary is off now"),
              1u);
    // Given up for good: with the mark cleared, switching summaries on later does not bring this
    // one back.
    EXPECT_FALSE(load(automatic).summary_pending);
    EXPECT_EQ(load(failed).summary_pending, SummaryTrigger::Auto);

    // With summaries on, the automatic one is made again too; oldest first.
    fresh_context();
    config_.recording->summary = true;
    ctx();
    const fs::path older = transcribed("older");
    ASSERT_TRUE(recording::mark_summary_pending(older, SummaryTrigger::Auto));
    // Moves the clock between the two recordings, so that they differ in age and the order of the
    // queue can be checked.
    clock_->advance_to(clock_->now() + 2min);
    const fs::path newer = transcribed("newer");
    ASSERT_TRUE(recording::mark_summary_pending(newer, SummaryTrigger::Asked));
    rt_.block_on(recover_recordings(ctx_));
    // With summaries on, both kinds of mark are resumed, and age alone decides the order: the
    // automatic one comes first although the other was asked for.
    EXPECT_EQ(recorder().book().locked_status().queued,
              (std::vector<std::string>{older.filename().string(), newer.filename().string()}));
}

}  // namespace
}  // namespace parlox::daemon::testing
