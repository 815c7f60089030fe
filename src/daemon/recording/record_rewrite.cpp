/*
 * Carries on after a stop whose record could not be written. keep_unwritten_record reserves the
 * job, tells the user the next step, spawns rewrite_record and returns the error for the stop. The
 * task sleeps, writes the record on the blocking pool and repeats until a write succeeds or the
 * limit has passed. Success sends the reserved job to the queue; the limit drops the reservation.
 */
#include "daemon/recording/record_rewrite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/start_stop.hpp"
#include "daemon/recording/watchers.hpp"
#include "log/log.hpp"
#include "recording/store.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kRecordRewriteLog = "parloxd::recording";

// What the user does about it: with a full disk, make room; the retry
// command when the recording will not be queued by itself.
std::string next_step(const UnwrittenRecord& r, bool disk_full) {
    const std::string retry = "parlox recording retry " + r.meta.id;
    if (disk_full) {
        return r.job ? std::string("free some disk space; parlox will finish the recording")
                     : "free some disk space, then retry with: " + retry;
    }
    return "parlox tries to write it again; if it cannot, retry with: " + retry;
}

// `r` is borrowed from the caller's frame, which stays alive because the caller waits for this
// write. A step that threw and a save that failed come back as the same kind of error.
runtime::Task<Status> write_record(Recorder& recorder, const UnwrittenRecord& r) {
    auto saved = co_await blocking_step(recorder.pool(), "recording bookkeeping panicked",
                                        [&r] { return recording::save_meta(r.dir, r.meta); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::move(*saved);
}

runtime::Task<void> rewrite_record(SharedContext ctx, UnwrittenRecord r) {
    Recorder& recorder = *ctx->recorder;
    RecorderClock& clock = recorder.clock();
    const RecorderTime first = clock.now();
    const RecorderTime give_up = first + kRecordRewriteLimit;
    std::string last_error;
    for (;;) {
        // The sleep is cut at the limit. If a try fails 2 s before the 30 minutes are up, the next
        // comes after 2 s, not 5.
        co_await clock.sleep_until(std::min(clock.now() + kRecordRewriteInterval, give_up));
        Status saved = co_await write_record(recorder, r);
        if (saved) break;
        last_error = saved.error().full_text();
        log::debug(kRecordRewriteLog, "recording {}: its record still cannot be written: {}", r.meta.id, last_error);
        // Checked after the write, so there is still one try at the limit before giving up.
        if (clock.now() < give_up) continue;
        // The reservation goes before the notice that tells the user to retry.
        if (r.job) recorder.book().forget_queued(r.meta.id);
        const std::string head =
            fmt::format("the record of recording {} could not be written for {} minutes", r.meta.id,
                        kRecordRewriteLimit.count());
        const std::string step = "free some disk space, then retry with: parlox recording retry " + r.meta.id;
        log::error(kRecordRewriteLog, "{} ({}); {}", head, last_error, step);
        recorder_notice(*ctx, "Recording: " + head + " (" + notice_cut(last_error) + "); " + step);
        co_return;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - first).count();
    // No job means either a record that is not to be transcribed or a reservation that was
    // refused; writing the record was all there was to do.
    if (!r.job) {
        log::info(kRecordRewriteLog, "recording {}: its record is written, {} s after the stop", r.meta.id, waited);
        co_return;
    }
    log::info(kRecordRewriteLog, "recording {}: its record is written, {} s after the stop; queued for transcription",
              r.meta.id, waited);
    if (Status sent = recorder.book().send_job(*r.job); !sent) {
        // The record says `processing`: the recovery at the next start queues it.
        log::warn(kRecordRewriteLog, "failed to queue recording {}: {}", r.meta.id, sent.error().full_text());
        co_return;
    }
    recorder_notice(*ctx, "Recording saved. Transcribing...");
}

}  // namespace

Error keep_unwritten_record(const SharedContext& ctx, UnwrittenRecord record, const Error& write_error) {
    Recorder& recorder = *ctx->recorder;
    const std::string id = record.meta.id;
    const bool disk_full = is_disk_full(write_error);
    if (record.job) {
        // A refused reservation costs only the queueing: the job is cleared and the record is
        // still written again.
        if (Status reserved = recorder.book().reserve_job(*record.job); !reserved) {
            log::warn(kRecordRewriteLog, "recording {}: {}", id, reserved.error().full_text());
            record.job.reset();
        }
    }
    // Chosen after the reservation, which may have cleared the job: with a full disk the text
    // promises that parlox finishes the recording only while a job is held.
    const std::string step = next_step(record, disk_full);
    const std::string why = write_error.full_text();
    log::error(kRecordRewriteLog, "recording {}: stopped, but its record could not be written: {}; {}", id, why, step);
    recorder_notice(*ctx, disk_full ? "Recording stopped, but the disk is full: " + step
                                    : "Recording stopped, but its record could not be written: " + notice_cut(why) +
                                          "; " + step);
    // Read before `record` is moved into the task. If the group refuses the task, nothing else
    // would drop the reservation, so it is dropped here.
    const bool queued = record.job.has_value();
    if (!recorder.tasks().spawn("record rewrite", rewrite_record(ctx, std::move(record))) && queued) {
        recorder.book().forget_queued(id);
    }
    return Error(fmt::format("{} yet: its record could not be written ({}); {}", kNotTranscribedPrefix, why, step));
}

}  // namespace parlox::daemon
