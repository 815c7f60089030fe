/*
 * Carries each queued processing job from the recorder's queue to its end. processing_worker picks
 * a job and awaits run_processing_job, which sends a summary job to the summary code and any other
 * through transcription_job and, from there, run_pipeline. Failures of the pipeline come back as
 * error values, so a bad recording does not end the loop, while an abort is thrown on and does. A
 * transcription that succeeds can queue a summary, and the audio sweep follows each job that runs
 * to its end. The recorder's book is told when a job starts and finishes.
 */
#include "daemon/recording/worker.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "daemon/dictation/cleaning_rules.hpp"
#include "daemon/recording/network_wait.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/retention.hpp"
#include "daemon/recording/summary_job.hpp"
#include "daemon/recording/watchers.hpp"
#include "log/log.hpp"
#include "recording/store.hpp"
#include "runtime/spawn.hpp"
#include "transcription/factory.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;
using recording::RecordingMeta;

namespace {

constexpr const char* kRecordingWorkerLog = "parloxd::recording";
// Both prefixes are compared with the start of the texts in the record's error list. If the
// wording there changes without these, transcript_ready_notice silently falls back to its plain
// form.
constexpr std::string_view kNameDropped = "a speaker name you gave was dropped: ";
constexpr std::string_view kNotSeparated = "speakers were not separated: ";

// Counts the attempt on disk before the pipeline starts, so one that is cut short still counts. A
// failure to load or save is only logged and the transcription goes ahead.
void count_attempt(const ProcessingJob& job) {
    auto meta = recording::load_meta(job.dir);
    Status saved = meta ? Status{} : Status(std::unexpected(meta.error()));
    if (meta) {
        // At 4294967295 the count stays put; one more increment would wrap it to 0.
        constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
        if (job.network_retry) {
            // A network retry adds to the wait's own count and leaves the ordinary attempts alone.
            // Without a network wait in the record it counts nowhere.
            if (meta->network_wait && meta->network_wait->attempts < kMax) ++meta->network_wait->attempts;
        } else if (meta->attempts < kMax) {
            ++meta->attempts;
        }
        saved = recording::save_meta(job.dir, *meta);
    }
    if (!saved) {
        log::error(kRecordingWorkerLog, "failed to record a processing attempt for recording {}: {}", job.id,
                   saved.error().full_text());
    }
}

// Uses the context's CleaningRules when there is one and compiles the rules afresh when `cleaning`
// is null. With filler removal off, the filler patterns are not looked at, so a bad one among them
// causes no error.
Result<recording::TextRules> text_rules(CleaningRules* cleaning, const config::Config& config) {
    recording::TextRules rules;
    if (config.general.remove_filler_words) {
        auto fillers = cleaning ? cleaning->fillers(config.general.filler_words)
                                : compile_filler_patterns(config.general.filler_words);
        if (!fillers) return std::unexpected(std::move(fillers.error()));
        rules.fillers = std::move(*fillers);
    }
    auto replacements =
        cleaning ? cleaning->replacements(config.replacements) : compile_replacement_rules(config.replacements);
    if (!replacements) return std::unexpected(std::move(replacements.error()));
    rules.replacements = std::move(*replacements);
    return rules;
}

runtime::Task<Result<RecordingMeta>> run_pipeline(const ProcessingJob& job, DaemonContext& ctx,
                                                  const WorkerSeams& seams) {
    recording::ProcessingDeps deps;
    deps.pool = &ctx.blocking;
    deps.dictation_backend = ctx.backend;
    deps.make_backend = seams.make_backend;
    // The lambda keeps a bare pointer, which may be null. It stays valid because the job holds the
    // context for as long as the pipeline runs.
    deps.text_rules = [cleaning = ctx.cleaning.get()](const config::Config& c) { return text_rules(cleaning, c); };
    deps.echo = seams.echo;
    deps.sleep = seams.retry_sleep;
    deps.env = ctx.env;
    deps.account_comment = seams.account_comment;
    std::exception_ptr thrown;
    try {
        auto processing = recording::process_recording(job.dir, ctx.config, std::move(deps));
        co_return co_await std::move(processing);
    } catch (...) {
        thrown = std::current_exception();
    }
    // A stop of the job is no failure of the recording: it stays `processing`.
    if (runtime::is_abort(thrown)) std::rethrow_exception(thrown);
    // Any other exception becomes an ordinary error here, so transcription_job marks the recording
    // failed and the worker goes on to its next job.
    co_return fail("processing crashed: " + runtime::exception_what(thrown));
}

// The record when it was transcribed.
runtime::Task<std::optional<RecordingMeta>> transcription_job(const ProcessingJob& job, const SharedContext& ctx,
                                                              const WorkerSeams& seams) {
    count_attempt(job);
    auto processed = co_await run_pipeline(job, *ctx, seams);
    if (processed) {
        auto path = recording::transcript_md_path(job.dir, processed->id);
        // When no transcript path can be worked out, the name is built from the id, for the log
        // and the notice alone.
        const fs::path transcript = path ? *path : job.dir / (processed->id + ".md");
        log::info(kRecordingWorkerLog, "recording {} transcript ready: {}", job.id, transcript.string());
        recorder_notice(*ctx, transcript_ready_notice(transcript, *processed));
        co_return std::move(*processed);
    }
    const std::string message = processed.error().full_text();
    // A missing network is no failure of the recording: it goes into the network wait, and the
    // failed mark and the notice below are skipped.
    if (processed.error().find_detail<transcription::NetworkUnavailable>()) {
        enter_network_wait(*ctx, job, message);
        co_return std::nullopt;
    }
    log::error(kRecordingWorkerLog, "recording {} transcription failed: {}", job.id, message);
    // The record gets the whole message, while the notice further down carries the shortened one.
    if (Status marked = mark_failed(job.dir, message); !marked) {
        log::error(kRecordingWorkerLog, "failed to record the failure of recording {}: {}", job.id, marked.error().full_text());
    }
    recorder_notice(*ctx, "Recording transcription failed: " + notice_cut(message) +
                              ". Retry with: parlox recording retry " + job.id);
    co_return std::nullopt;
}

// Ends when the queue closes or when the context is gone. `seams` is taken by value, so it lives
// in this coroutine's frame and the reference each job receives stays valid.
runtime::Task<void> processing_worker(std::weak_ptr<DaemonContext> weak, runtime::Receiver<ProcessingJob> jobs,
                                      WorkerSeams seams) {
    std::deque<ProcessingJob> local;
    for (;;) {
        // Waits only with nothing in hand; waiting with jobs left in `local` would hold them up
        // until a new one arrived.
        if (local.empty()) {
            auto job = co_await jobs.recv();
            if (!job) co_return;
            local.push_back(std::move(*job));
        }
        while (auto more = jobs.try_recv()) local.push_back(std::move(*more));
        // Transcriptions overtake waiting summaries; each kind keeps its order.
        auto next = std::find_if(local.begin(), local.end(), [](const ProcessingJob& j) { return !j.summary; });
        // With S1, T1, S2, T2 waiting (S a summary, T a transcription) the order is T1, T2, S1,
        // S2. A summary that is already running is not interrupted.
        if (next == local.end()) next = local.begin();
        ProcessingJob job = std::move(*next);
        local.erase(next);
        // The strong reference is moved into the job, so the worker keeps none while it waits and
        // the context can be destroyed meanwhile.
        SharedContext ctx = weak.lock();
        if (!ctx || !ctx->recorder) co_return;
        co_await run_processing_job(std::move(job), std::move(ctx), seams);
    }
}

}  // namespace

// The factory keeps a reference to `pool`, which must outlive these seams.
WorkerSeams default_worker_seams(runtime::BlockingPool& pool) {
    WorkerSeams seams;
    seams.make_backend = [&pool](std::string_view name, const config::Config& config) {
        transcription::HttpBackendDeps deps;
        deps.pool = &pool;
        return transcription::create_backend(name, config, deps);
    };
    seams.echo = recording::cancel_mic_echo;
    return seams;
}

void start_processing_worker(const SharedContext& ctx, WorkerSeams seams) {
    Recorder& recorder = *ctx->recorder;
    // The queue's receiving end can be taken once, so a second call starts no second worker. The
    // recorder must be set in the context before this runs.
    auto jobs = recorder.book().take_jobs();
    if (!jobs) return;
    // The context owns the recorder and its tasks: the worker holds it weakly.
    recorder.spawn_worker(processing_worker(std::weak_ptr<DaemonContext>(ctx), std::move(*jobs), std::move(seams)));
}

runtime::Task<void> run_processing_job(ProcessingJob job, SharedContext ctx, const WorkerSeams& seams) {
    RecordingBook& book = ctx->recorder->book();
    book.job_started(job);
    std::optional<RecordingMeta> transcribed;
    if (job.summary) {
        auto summarizing = run_summary_job(job, ctx);
        co_await std::move(summarizing);
    } else {
        auto transcribing = transcription_job(job, ctx, seams);
        transcribed = co_await std::move(transcribing);
    }
    // The book is told that the job is over before a summary of the same recording is queued.
    book.job_finished();
    // `transcribed` is set only by a transcription that succeeded, so a summary job never queues
    // another summary.
    if (transcribed && config::recording_config(ctx->config).summary) {
        auto queueing = queue_summary(job_from_meta(job.dir, *transcribed), recording::SummaryTrigger::Auto, *ctx);
        if (Status queued = co_await std::move(queueing); !queued) {
            log::warn(kRecordingWorkerLog, "recording {}: the summary was not queued: {}", job.id, queued.error().full_text());
        }
    }
    co_await audio_retention_sweep(*ctx);
}

// One dropped name and the separation error "speakers were not separated: no model" give
// "Recording transcript ready, without speakers (no model); 1 speaker name you gave no longer
// matches a voice: " and the path. Only the first separation error is quoted.
std::string transcript_ready_notice(const fs::path& transcript, const RecordingMeta& meta) {
    const auto dropped = std::count_if(meta.errors.begin(), meta.errors.end(),
                                       [](const std::string& e) { return e.starts_with(kNameDropped); });
    std::string suffix;
    if (dropped == 1) {
        suffix = "; 1 speaker name you gave no longer matches a voice";
    } else if (dropped > 1) {
        suffix = "; " + std::to_string(dropped) + " speaker names you gave no longer match a voice";
    }
    for (const std::string& e : meta.errors) {
        if (!e.starts_with(kNotSeparated)) continue;
        return "Recording transcript ready, without speakers (" + notice_cut(e.substr(kNotSeparated.size())) + ")" +
               suffix + ": " + transcript.string();
    }
    return "Recording transcript ready" + suffix + ": " + transcript.string();
}

// Loads the record again instead of taking one from the caller, which keeps what was saved since,
// such as the attempt just counted. If it cannot be loaded, nothing is written.
Status mark_failed(const fs::path& folder, const std::string& message) {
    auto meta = recording::load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    meta->status = recording::RecordingPhase::Failed;
    meta->error = message;
    return recording::save_meta(folder, *meta);
}

}  // namespace parlox::daemon
