/*
 * Keeps recordings that failed for lack of network in a waiting state and decides when each goes
 * back to the worker. enter_network_wait writes the wait into the record on disk, then lists the
 * recording in the registry. network_retry_timer wakes on each tick and runs network_retry, which
 * rereads every candidate's record, asks network_give_up, and then queues, keeps or fails it. The
 * record on disk has the last word: a registry entry whose record cannot be read or is no longer
 * `Waiting` is dropped.
 */
#include "daemon/recording/network_wait.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/watchers.hpp"
#include "log/log.hpp"
#include "recording/recording_options.hpp"
#include "recording/store.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;
using recording::RecordingMeta;
using recording::RecordingPhase;
using recording::Time;

namespace {

constexpr const char* kRecordingNetworkWaitLog = "parloxd::recording";
constexpr int kIntervalMinutes = 10;
constexpr int kLimitHours = 24;

// The recorder's clock is preferred, so that the times written into a wait and the times a pass
// compares them with come from one source.
recording::Time local_now(const DaemonContext& ctx) {
    return Time::local(ctx.recorder ? ctx.recorder->clock().wall_now() : std::chrono::system_clock::now());
}

// The waiting recordings in the store, each as a job.
runtime::Task<std::vector<ProcessingJob>> waiting_in_store(const DaemonContext& ctx) {
    std::vector<ProcessingJob> jobs;
    const auto root = recording::recordings_root(config::recording_config(ctx.config).dir, ctx.env);
    // Without a root, or after a failed scan, the list is empty and a forced pass does nothing.
    if (!root) co_return jobs;
    auto scanned = co_await blocking_step(ctx.blocking, "network retry scan panicked",
                                          [&root] { return recording::scan_network_waiting(*root); });
    if (!scanned) co_return jobs;
    for (const auto& stored : *scanned) jobs.push_back(job_from_meta(stored.folder, stored.record));
    co_return jobs;
}

// Turns a waiting recording into a failed one: reserve the job, write the record, drop the waiting
// entry, and drop the reservation last. A refused reservation changes nothing, so a listed entry
// stays for a later pass.
runtime::Task<void> give_up(const DaemonContext& ctx, const ProcessingJob& job, const std::string& message) {
    RecordingBook& book = ctx.recorder->book();
    // The marker keeps the worker and the user's actions off it meanwhile.
    if (!book.reserve_job(job)) co_return;
    auto marked = co_await blocking_step(ctx.blocking, "recording bookkeeping panicked",
                                         [&] { return mark_gave_up(job.dir, message); });
    // Dropped even when the write failed, so the timer's passes do not come back to it; a forced
    // pass reads the store instead of this list.
    book.forget_waiting(job.id);
    // The outer error is a step that threw, the inner one a load or save that failed; both end in
    // the same log line.
    Status status = marked ? std::move(*marked) : Status(std::unexpected(std::move(marked.error())));
    if (!status) {
        log::error(kRecordingNetworkWaitLog, "failed to record the failure of recording {}: {}", job.id, status.error().full_text());
    } else {
        log::warn(kRecordingNetworkWaitLog, "recording {}: {}", job.id, message);
        recorder_notice(ctx, "Recording " + message + ". Retry with: parlox recording retry " + job.id);
    }
    book.forget_queued(job.id);
}

}  // namespace

// Both limits are tested before `force`, so a forced pass skips only the interval and still gives
// up on a recording that is past them. Example with few attempts: first failure at 10:00, last
// attempt at 10:30. At 10:39 the answer is NotDue, at 10:40 RetryNow, and 24 hours after the first
// failure GiveUp.
RetryDecision network_give_up(const RecordingMeta& meta, const Time& now, bool force) {
    // An empty decision means RetryNow, the default kind; with no wait there is no start or count
    // to measure.
    if (!meta.network_wait) return {};
    const auto deadline = meta.network_wait->since.time + std::chrono::hours(kLimitHours);
    if (now.time >= deadline) {
        return {RetryDecision::Kind::GiveUp,
                fmt::format("gave up waiting for the network {} hours after its first failed try", kLimitHours)};
    }
    // The count matches the time limit: 24 hours at one attempt every 10 minutes make 144.
    if (meta.network_wait->attempts >= kNetworkAttemptLimit) {
        return {RetryDecision::Kind::GiveUp,
                fmt::format("gave up waiting for the network after {} automatic attempts", meta.network_wait->attempts)};
    }
    if (force) return {};
    if (now.time - meta.network_wait->last_attempt_at.time >= kNetworkRetryInterval) return {};
    return {RetryDecision::Kind::NotDue, {}};
}

Result<MarkedWaiting> mark_waiting(const fs::path& folder, const std::string& message, const Time& now) {
    auto meta = recording::load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    meta->status = RecordingPhase::Waiting;
    meta->error = message;
    // Taken before the wait is filled in, since afterwards both cases look alike. It lets
    // enter_network_wait notify the user once per wait, not after each failed try.
    const bool fresh = !meta->network_wait;
    if (fresh) meta->network_wait = recording::NetworkWait{now, 0, now};
    meta->network_wait->last_attempt_at = now;
    if (Status saved = recording::save_meta(folder, *meta); !saved) return std::unexpected(std::move(saved.error()));
    return MarkedWaiting{std::move(*meta), fresh};
}

Status mark_gave_up(const fs::path& folder, const std::string& message) {
    auto meta = recording::load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    meta->status = RecordingPhase::Failed;
    meta->error = meta->error ? message + ": " + *meta->error : message;
    return recording::save_meta(folder, *meta);
}

// The record is written before the registry hears of it. When the write fails the recording is not
// listed, so the timer will not pick it up from here.
void enter_network_wait(const DaemonContext& ctx, const ProcessingJob& job, const std::string& message) {
    auto marked = mark_waiting(job.dir, message, local_now(ctx));
    if (!marked) {
        log::error(kRecordingNetworkWaitLog, "failed to record that recording {} waits for the network: {}", job.id,
                   marked.error().full_text());
        return;
    }
    log::warn(kRecordingNetworkWaitLog, "recording {} is waiting for the network: {}", job.id, message);
    // The job is rebuilt from the metadata just saved, so the entry reflects the updated wait and
    // not the caller's older job.
    if (ctx.recorder) ctx.recorder->book().put_waiting(job_from_meta(job.dir, marked->meta));
    if (marked->newly_waiting) {
        recorder_notice(ctx, fmt::format("Recording: no network. parlox tries again every {} minutes for up to {} "
                                         "hours; parlox recording retry {} tries now",
                                         kIntervalMinutes, kLimitHours, job.id));
    }
}

runtime::Task<void> network_retry(Time now, bool force, const DaemonContext& ctx) {
    if (!ctx.recorder) co_return;
    RecordingBook& book = ctx.recorder->book();
    std::vector<ProcessingJob> candidates;
    if (force) {
        candidates = co_await waiting_in_store(ctx);
    } else {
        candidates = book.waiting_jobs();
    }
    // The pass walks its own list, so entries can be dropped from the registry or put back into it
    // inside the loop.
    for (const ProcessingJob& candidate : candidates) {
        auto meta = recording::load_meta(candidate.dir);
        if (!meta) {
            std::error_code ec;
            // A folder deleted by now is ordinary and gets a debug line; one that exists but
            // cannot be read gets a warning. The entry goes in both cases.
            if (!fs::exists(candidate.dir, ec)) {
                log::debug(kRecordingNetworkWaitLog, "recording {} is gone; not trying it again", candidate.id);
            } else {
                log::warn(kRecordingNetworkWaitLog, "failed to read recording {}: {}", candidate.id, meta.error().full_text());
            }
            book.forget_waiting(candidate.id);
            continue;
        }
        if (meta->status != RecordingPhase::Waiting) {
            book.forget_waiting(candidate.id);
            continue;
        }
        ProcessingJob job = job_from_meta(candidate.dir, *meta);
        // Set before the decision, so the queued job and an entry put back both carry it.
        job.network_retry = true;
        const RetryDecision decision = network_give_up(*meta, now, force);
        switch (decision.kind) {
            case RetryDecision::Kind::RetryNow:
                // Queued, running or busy: its entry stays for the next pass.
                if (!book.reserve_job(job)) break;
                log::info(kRecordingNetworkWaitLog, "recording {}: trying the network again", job.id);
                if (Status sent = book.send_job(job); !sent) {
                    log::warn(kRecordingNetworkWaitLog, "failed to queue recording {}: {}", job.id, sent.error().full_text());
                }
                break;
            // Replaces the entry with one built from the record just read. A forced pass does not
            // get here, as network_give_up answers NotDue only without `force`.
            case RetryDecision::Kind::NotDue: book.put_waiting(job); break;
            case RetryDecision::Kind::GiveUp: co_await give_up(ctx, job, decision.message); break;
        }
    }
}

runtime::Task<void> network_retry_timer(std::weak_ptr<DaemonContext> weak) {
    for (;;) {
        {
            SharedContext ctx = weak.lock();
            if (!ctx || !ctx->recorder) co_return;
            // The clock has its own owner here because the sleep goes on after the context is let
            // go.
            std::shared_ptr<RecorderClock> clock = ctx->recorder->seams().clock;
            // Counted from the end of the previous pass: passes cannot overlap, and a long one
            // pushes the next back.
            auto pause = clock->sleep_until(clock->now() + kNetworkRetryTick);
            // The context is not held while the timer sleeps.
            ctx.reset();
            co_await std::move(pause);
        }
        // Locked again after the sleep, as the context may have gone meanwhile. This pointer must
        // live through the whole pass, which only borrows the context.
        SharedContext ctx = weak.lock();
        if (!ctx || !ctx->recorder) co_return;
        auto pass = network_retry(local_now(*ctx), false, *ctx);
        co_await std::move(pass);
    }
}

}  // namespace parlox::daemon
