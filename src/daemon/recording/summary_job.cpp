/*
 * Queues and runs the jobs that make a recording's summary. queue_summary reserves a job, puts a
 * pending mark on the recording and then sends the job on; summarize_action takes the same path
 * for a recording picked by a query. run_summary_job loads the record, has the summary made
 * without a claim on the recording, and takes a rewrite claim just for storing the result. The
 * pending mark ties the two halves together: it stays when the write-back finds the recording
 * busy, and report_failure tries to clear it when a job fails.
 */
#include "daemon/recording/summary_job.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/recording_command.hpp"
#include "daemon/recording/watchers.hpp"
#include "log/log.hpp"
#include "recording/store.hpp"
#include "recording/summary/summary.hpp"
#include "runtime/spawn.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;
using recording::RecordingMeta;
using recording::SummaryOutcome;

namespace {

constexpr const char* kRecordingSummaryJobLog = "parloxd::recording";
constexpr const char* kBookkeepingPanic = "summary bookkeeping panicked";

// The summary code's own prefix is cut off because the notice brings its own opening: the prefix
// followed by "the summary crashed: x" becomes "Recording summary failed: the summary crashed: x".
// Only the notice is shortened; report_failure logs the full text.
std::string failure_notice(std::string_view text) {
    if (text.starts_with(recording::kSummaryFailurePrefix)) text.remove_prefix(recording::kSummaryFailurePrefix.size());
    return "Recording summary failed: " + notice_cut(text);
}

// A summary job that ended with an error: the pending mark goes, so the next
// start does not make it again.
runtime::Task<void> report_failure(const ProcessingJob& job, const DaemonContext& ctx, std::string text) {
    log::error(kRecordingSummaryJobLog, "recording {} summary failed: {}", job.id, text);
    // Two layers of failure come back: the outer one when the step itself broke down, the inner
    // one when clearing the mark returned an error. Neither holds back the notice below.
    auto cleared = co_await blocking_step(ctx.blocking, kBookkeepingPanic,
                                          [&job] { return recording::clear_summary_pending(job.dir); });
    if (!cleared) {
        log::warn(kRecordingSummaryJobLog, "recording {}: {}", job.id, cleared.error().full_text());
    } else if (!*cleared) {
        log::warn(kRecordingSummaryJobLog, "recording {}: failed to clear its pending summary: {}", job.id,
                  cleared->error().full_text());
    }
    recorder_notice(ctx, failure_notice(text));
}

// Turns an exception from the summary code into an ordinary failed outcome, so that
// run_summary_job can store it in the record like any other failure.
runtime::Task<SummaryOutcome> summarize(const DaemonContext& ctx, const RecordingMeta& meta) {
    std::exception_ptr thrown;
    try {
        auto making = recording::summarize_recording(ctx.config, meta, recording::kSummaryCallLimit, ctx.env);
        co_return co_await std::move(making);
    } catch (...) {
        thrown = std::current_exception();
    }
    // An abort is passed on instead of being stored as a crash, so a task that is being ended does
    // not go on to the write-back.
    if (runtime::is_abort(thrown)) std::rethrow_exception(thrown);
    co_return std::unexpected(std::string(recording::kSummaryFailurePrefix) + "the summary crashed: " +
                              runtime::exception_what(thrown));
}

// The rewrite claim, asked for again every 50 ms for 30 s: delete, renaming,
// recovery and the retention sweep hold it only briefly.
runtime::Task<std::optional<RecordingClaim>> claim_for_write_back(Recorder& recorder, const std::string& id) {
    RecorderClock& clock = recorder.clock();
    const RecorderTime until = clock.now() + kSummaryClaimLimit;
    // The claim is tried before the time is checked, so there is one last try at the limit itself.
    // With a try at 29.98 s, the next sleep is cut to end at 30 s rather than 30.03 s, and only
    // when that try fails too does the caller get nullopt.
    for (;;) {
        if (auto claim = recorder.book().claim_for_rewrite(id)) co_return std::move(*claim);
        const RecorderTime now = clock.now();
        if (now >= until) co_return std::nullopt;
        co_await clock.sleep_until(std::min(until, now + kSummaryClaimInterval));
    }
}

}  // namespace

runtime::Task<Status> queue_summary(ProcessingJob job, recording::SummaryTrigger trigger, const DaemonContext& ctx) {
    job.summary = true;
    RecordingBook& book = ctx.recorder->book();
    // The reservation comes before the mark, so a refused job leaves nothing on the disk.
    if (Status reserved = book.reserve_job(job); !reserved) co_return reserved;
    auto marked = co_await blocking_step(ctx.blocking, kBookkeepingPanic,
                                         [&job, trigger] { return recording::mark_summary_pending(job.dir, trigger); });
    // Folds both layers, a step that broke down and a mark that could not be written, into one
    // Status.
    Status pending = marked ? std::move(*marked) : Status(std::unexpected(std::move(marked.error())));
    if (!pending) {
        // Without this the book would keep a reservation for a job that is never sent.
        book.forget_queued(job.id);
        co_return pending;
    }
    if (Status sent = book.send_job(job); !sent) co_return sent;
    log::info(kRecordingSummaryJobLog, "recording {} queued for a summary", job.id);
    co_return Status{};
}

// Success means the summary is queued, not that it has been made; how the job ends is reported
// later by run_summary_job.
runtime::Task<Status> summarize_action(SharedContext ctx, std::string query, bool exact) {
    auto loaded = co_await blocking_step(ctx->blocking, "recording bookkeeping panicked",
                                         [&] { return load_recording(ctx->config, ctx->env, query, exact); });
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
    // Both names refer into `loaded`, which has to stay alive and unmoved until job_from_meta has
    // read them.
    const auto& [folder, record] = **loaded;
    if (Status allowed = recording::require_summary_llm(ctx->config, record); !allowed) co_return allowed;
    auto queueing = queue_summary(job_from_meta(folder, record), recording::SummaryTrigger::Asked, *ctx);
    co_return co_await std::move(queueing);
}

// Both parameters are references kept across every wait, so the caller must keep the job and the
// context alive until the task ends.
runtime::Task<void> run_summary_job(const ProcessingJob& job, const SharedContext& ctx) {
    Recorder& recorder = *ctx->recorder;
    auto loaded = co_await blocking_step(ctx->blocking, kBookkeepingPanic,
                                         [&job] { return recording::load_meta_for_summary(job.dir); });
    // Three layers are unwrapped in turn: the blocking step, the load itself, and an optional that
    // is empty when the recording no longer exists. The first two are failures, the last just ends
    // the job.
    if (!loaded || !*loaded) {
        auto reporting = report_failure(job, *ctx, !loaded ? loaded.error().full_text() : loaded->error().full_text());
        co_await std::move(reporting);
        co_return;
    }
    if (!**loaded) {
        log::info(kRecordingSummaryJobLog, "recording {} is gone; its summary is dropped", job.id);
        co_return;
    }
    // The summary is made from this copy, and store_summary gets the same copy back beside the
    // outcome. It must not be reloaded in between, as it stands for the record the summary was
    // made from.
    const RecordingMeta snapshot = std::move(***loaded);
    auto summarizing = summarize(*ctx, snapshot);
    const SummaryOutcome outcome = co_await std::move(summarizing);

    auto claiming = claim_for_write_back(recorder, job.id);
    auto claim = co_await std::move(claiming);
    if (!claim) {
        // The record keeps its pending mark, which the next start reads.
        log::warn(kRecordingSummaryJobLog,
                  "recording {} stayed busy for 30s; its summary is dropped, and made again at the next start if it "
                  "was asked for or summaries are still on",
                  job.id);
        co_return;
    }
    const recording::Time now = recording::Time::local(recorder.clock().wall_now());
    auto stored = co_await blocking_step(ctx->blocking, kBookkeepingPanic, [&] {
        // A failed outcome is stored as well, so this runs whether or not there is a summary text.
        return recording::store_summary(job.dir, snapshot, outcome, now);
    });
    // Released before any reporting, so the recording is not held while report_failure goes back
    // to the disk.
    claim->release();
    if (!stored || !*stored) {
        auto reporting = report_failure(job, *ctx, !stored ? stored.error().full_text() : stored->error().full_text());
        co_await std::move(reporting);
        co_return;
    }
    if (!**stored) {
        log::info(kRecordingSummaryJobLog, "recording {} was deleted or transcribed again during its summary; the summary is dropped",
                  job.id);
        co_return;
    }
    if (!outcome) {
        // The write-back logged the failure already.
        recorder_notice(*ctx, failure_notice(outcome.error()));
        co_return;
    }
    const RecordingMeta& saved = ***stored;
    auto path = recording::transcript_md_path(job.dir, saved.id);
    // When no transcript path can be worked out, the notice names the record's id plus ".md" in
    // the job's folder.
    const fs::path transcript = path ? *path : job.dir / (saved.id + ".md");
    log::info(kRecordingSummaryJobLog, "recording {} summary ready: {}", job.id, transcript.string());
    recorder_notice(*ctx, "Recording summary ready: " + transcript.string());
}

}  // namespace parlox::daemon
