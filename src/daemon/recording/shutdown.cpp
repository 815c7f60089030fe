/*
 * Brings the recorder to rest before the process ends, leaving on disk what the next start needs.
 * The order is fixed: new starts are refused, the worker is aborted and its job settled, and then
 * the recording slot is taken. A slot that stays locked means a start is still running, which is
 * left for recovery or deleted if it has no audio; a recording found in the slot is finished and
 * saved as processing. Each wait for the worker, the slot or the tracks has a limit. A thread
 * outside the loop can run the same path and block on it.
 */
#include "daemon/recording/shutdown.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/context.hpp"
#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/start_stop.hpp"
#include "log/log.hpp"
#include "recording/store.hpp"
#include "recording/track_end.hpp"
#include "runtime/pair.hpp"
#include "runtime/spawn.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;
using recording::RecordingPhase;

namespace {

constexpr const char* kRecordingShutdownLog = "parloxd::recording";
// A bare WAV header: no audio yet.
constexpr std::uintmax_t kHeaderBytes = 44;

runtime::Task<std::optional<WorkerEnd>> wait_for_worker(Recorder& recorder, WorkerHandle& worker) {
    // Two layers come back: the outer one is empty when the limit ran out, the inner one when the
    // sender went away without a value.
    auto ended = co_await recv_until(recorder.clock(), worker.ended, recorder.clock().now() + kWorkerStopLimit);
    if (!ended) co_return std::nullopt;
    // Dropped without a word: the task went without its wrapper's say.
    if (!*ended) co_return WorkerEnd{WorkerEnd::Kind::Aborted, {}};
    co_return std::move(**ended);
}

// What the interrupted job needs on disk to be resumed at the next start.
runtime::Task<void> settle_interrupted_job(Recorder& recorder) {
    const std::optional<ProcessingJob> job = recorder.book().processing_job();
    if (!job) co_return;
    // By reference: g++ 12 destroys a co_await's temporaries twice.
    const fs::path& dir = job->dir;
    if (job->summary) {
        log::info(kRecordingShutdownLog, "recording {}: summary interrupted by shutdown; it is queued again at the next start", job->id);
        co_return;
    }
    if (job->network_retry) {
        // The outer result tells whether the pool ran the step, the inner one whether the record
        // could be read and written.
        auto put = co_await blocking_step(recorder.pool(), "attempt bookkeeping panicked",
                                          [&dir] { return put_back_to_waiting(dir); });
        if (!put) {
            log::warn(kRecordingShutdownLog, "recording {}: attempt bookkeeping panicked: {}", job->id, put.error().full_text());
        } else if (!*put) {
            log::warn(kRecordingShutdownLog, "recording {}: failed to put it back to waiting: {}", job->id, put->error().full_text());
        } else {
            log::info(kRecordingShutdownLog, "recording {}: network retry interrupted by shutdown; it is retried on the next start",
                      job->id);
        }
        co_return;
    }
    auto given = co_await blocking_step(recorder.pool(), "attempt bookkeeping panicked",
                                        [&dir] { return give_back_attempt(dir); });
    if (!given) {
        log::warn(kRecordingShutdownLog, "recording {}: attempt bookkeeping panicked: {}", job->id, given.error().full_text());
    } else if (!*given) {
        log::warn(kRecordingShutdownLog, "recording {}: failed to give back the interrupted attempt: {}", job->id,
                  given->error().full_text());
    } else if (**given) {
        // A false answer is not logged: the record was not processing or had no attempt counted,
        // so nothing was changed.
        log::info(kRecordingShutdownLog, "recording {}: transcription interrupted by shutdown; it resumes on the next start", job->id);
    }
}

runtime::Task<void> stop_worker(Recorder& recorder) {
    std::optional<WorkerHandle> worker = recorder.take_worker();
    if (!worker) co_return;
    worker->task.abort();
    // After a timeout the job is not settled, since the worker may still be writing the same
    // record.
    const std::optional<WorkerEnd> end = co_await wait_for_worker(recorder, *worker);
    if (!end) {
        log::warn(kRecordingShutdownLog, "the recording processing worker did not stop in time");
        co_return;
    }
    // Only an aborted worker can have left a job halfway; the other two ends return before the
    // bookkeeping.
    switch (end->kind) {
        case WorkerEnd::Kind::Failed:
            log::warn(kRecordingShutdownLog, "the recording processing worker had failed: {}", end->error);
            co_return;
        case WorkerEnd::Kind::Returned: co_return;
        case WorkerEnd::Kind::Aborted: break;
    }
    co_await settle_interrupted_job(recorder);
}

// The slot, or none when a start still holds it after the limit.
runtime::Task<std::optional<runtime::AsyncMutex::Guard>> take_slot(Recorder& recorder) {
    // A free slot is taken at once, without setting up the race and its timer.
    if (auto free = recorder.slot_lock.try_lock()) co_return std::move(*free);
    auto racing = runtime::race(recorder.slot_lock.lock(),
                                recorder.clock().sleep_until(recorder.clock().now() + kShutdownSlotLimit));
    auto won = co_await std::move(racing);
    // The index follows the order of the arguments to the race: 0 is the lock, 1 the sleep.
    if (won.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(won));
}

// Runs without the slot, so the start may still be going on. The folder is deleted only when the
// check has found no audio in it.
runtime::Task<void> leave_the_start(Recorder& recorder) {
    const std::optional<fs::path> dir = recorder.starting_dir();
    bool audio = true;
    if (dir) {
        auto checked = co_await blocking_step(recorder.pool(), "recording bookkeeping panicked",
                                              [&dir] { return has_recorded_audio(*dir); });
        // A check that failed counts as audio present, so doubt never deletes a folder.
        audio = checked.value_or(true);
    }
    if (dir && !audio) {
        log::warn(kRecordingShutdownLog, "a recording start was still opening devices at shutdown; deleting {} (no audio yet)",
                  dir->string());
        auto deleting = delete_recording_dir(recorder.pool(), *dir);
        co_await std::move(deleting);
        co_return;
    }
    log::warn(kRecordingShutdownLog, "a recording start is still in progress at shutdown; it will be recovered on the next start");
}

runtime::Task<void> save_running_recording(Recorder& recorder, ActiveRecording active) {
    // The disk watch ends first, so that it does not try to stop the same recording meanwhile.
    active.disk_watch_stop.send(true);
    // The finish limit is shared by the tracks and the close limit is counted for each. With 3 s
    // and 1 s, two stuck tracks take about 3 + 1 + 1 = 5 s.
    auto finishing =
        finish_tracks(recorder, active.tracks, kShutdownFinishLimit, kShutdownCloseLimit, active.stopping);
    auto ends = co_await std::move(finishing);
    recording::RecordingMeta meta = std::move(active.meta);
    const std::string id = meta.id;
    const auto started = active.started;
    // Files of failed writers are left to recovery's repair.
    recording::track_end_summary(meta, started, ends);
    meta.ended_at = recording::Time::local(recorder.clock().wall_now());
    // No job is queued here; the saved status is what makes the next start pick the recording up.
    meta.status = RecordingPhase::Processing;
    meta.end_reason = recording::RecordingEndReason::Shutdown;
    auto saved = co_await blocking_step(recorder.pool(), "recording bookkeeping panicked",
                                        [&] { return recording::save_meta(active.dir, meta); });
    // Folds a failed pool step and a failed write into one status.
    Status status = saved ? std::move(*saved) : Status(std::unexpected(std::move(saved.error())));
    if (!status) {
        log::error(kRecordingShutdownLog, "failed to save recording {} at shutdown: {}", id, status.error().full_text());
    } else {
        log::info(kRecordingShutdownLog, "recording {} saved at shutdown; it will be transcribed on the next start", id);
    }
    recorder.book().clear_recording(id);
}

}  // namespace

runtime::Task<void> shutdown_recording(Recorder& recorder) {
    // Set before the wait for the slot: a start that gets the lock later reads the flag and
    // refuses.
    recorder.shutting_down.store(true);
    co_await stop_worker(recorder);
    std::optional<runtime::AsyncMutex::Guard> slot = co_await take_slot(recorder);
    if (!slot) {
        co_await leave_the_start(recorder);
        co_return;
    }
    // The exchange leaves the slot empty; a plain move would leave an optional that still counts
    // as filled.
    std::optional<ActiveRecording> active = std::exchange(recorder.slot, std::nullopt);
    if (!active) co_return;
    auto saving = save_running_recording(recorder, std::move(*active));
    co_await std::move(saving);
}

Result<bool> give_back_attempt(const fs::path& folder) {
    auto meta = recording::load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // The zero check keeps the count from going below zero. A processing record with 2 attempts is
    // saved with 1 and gives true; one that is done is left alone and gives false.
    if (meta->status != RecordingPhase::Processing || meta->attempts == 0) return false;
    --meta->attempts;
    if (Status saved = recording::save_meta(folder, *meta); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

Status put_back_to_waiting(const fs::path& folder) {
    auto meta = recording::load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // A record in another state is left as it is, and that counts as success.
    if (meta->status != RecordingPhase::Processing || !meta->network_wait) return {};
    meta->status = RecordingPhase::Waiting;
    return recording::save_meta(folder, *meta);
}

bool has_recorded_audio(const fs::path& folder) {
    for (const auto kind : {recording::TrackChannel::Mic, recording::TrackChannel::System}) {
        struct stat st {};
        const fs::path track = recording::track_file_path(folder, kind);
        // A file of exactly 44 bytes has no audio, one of 45 has. lstat does not follow links, so
        // a link in place of a track does not count, nor does a missing file.
        if (::lstat(track.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uintmax_t(st.st_size) > kHeaderBytes) {
            return true;
        }
    }
    return false;
}

// The returned function must not run on the loop's own thread: it would block the loop that has to
// do the work, and the wait could only run out. It does nothing if the context or its recorder is
// gone.
std::function<void()> blocking_recording_shutdown(std::weak_ptr<DaemonContext> weak, std::chrono::seconds limit) {
    return [weak = std::move(weak), limit] {
        SharedContext ctx = weak.lock();
        if (!ctx || !ctx->recorder) return;
        // Shared between the waiting thread and the coroutine, because the thread may give up at
        // the limit while the coroutine still has to set the flag.
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        // Context and flag are parameters, not captures: a coroutine keeps its parameters in its
        // frame, while captures would go with the lambda object.
        auto body = [](SharedContext c, std::shared_ptr<Done> d) -> runtime::Task<void> {
            co_await shutdown_recording(*c->recorder);
            std::lock_guard lock(d->m);
            d->done = true;
            d->cv.notify_all();
        };
        ctx->executor.post([ctx, done, body] {
            // Dropped: the handle is not needed, the flag tells the end.
            (void)runtime::spawn_task(ctx->executor, "recording shutdown for restart", body(ctx, done));
        });
        std::unique_lock lock(done->m);
        // The predicate is tested under the lock before the first sleep, so a shutdown that ended
        // early is not missed.
        if (!done->cv.wait_for(lock, limit, [&] { return done->done; })) {
            log::warn(kRecordingShutdownLog, "the recording shutdown did not end within {} s; restarting all the same", limit.count());
        }
    };
}

}  // namespace parlox::daemon
