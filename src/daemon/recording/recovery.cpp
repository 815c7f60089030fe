/*
 * Picks up the work that an earlier run of the daemon left unfinished. Interrupted recordings are
 * found by a disk scan, reserved in the recorder's book, repaired and sent to the processing
 * queue, oldest first; after them come summaries still marked as pending, then the network wait
 * and the retention sweep. The scans only suggest candidates: each recording is reserved or
 * claimed before its record is changed, because commands may act on the same id meanwhile. A
 * failure ends the work on that one recording, and the loop goes on with the next.
 */
#include "daemon/recording/recovery.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "config/types.hpp"
#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/network_wait.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/retention.hpp"
#include "daemon/recording/start_stop.hpp"
#include "daemon/recording/summary_job.hpp"
#include "daemon/recording/watchers.hpp"
#include "log/log.hpp"
#include "recording/repair.hpp"
#include "recording/store.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;
using recording::RecordingMeta;
using recording::RecordingPhase;

namespace {

constexpr const char* kRecordingRecoveryLog = "parloxd::recording";

std::string end_reason_debug(const std::optional<recording::RecordingEndReason>& reason) {
    if (!reason) return "None";
    return "Some(" + std::string(end_reason_log_name(*reason)) + ")";
}

// What one scan saw: the candidate folders, and the folder of the recording that was live at that
// moment, if there was one.
struct Interrupted {
    std::vector<fs::path> folders;  // newest first
    std::optional<fs::path> running;
};

// Under the slot, so that no recording starts half-way through the scan.
runtime::Task<Interrupted> scan_under_slot(Recorder& recorder, const fs::path& root) {
    Interrupted out;
    // Held across the wait for the scan, so that `running` and `folders` describe the same moment.
    // A recording started in between would have a `recording` record on disk without being known
    // as the live one, and would be taken for an interrupted one.
    auto guard = co_await recorder.slot_lock.lock();
    if (recorder.slot) out.running = recorder.slot->dir;
    auto scanned = co_await blocking_step(recorder.pool(), "recording recovery panicked",
                                          [&root] { return recording::scan_interrupted(root); });
    // A scan that failed leaves the list empty, and recovery goes on with its other steps.
    if (scanned) out.folders = std::move(*scanned);
    co_return out;
}

// Loads the record for its id, reserves that id, repairs, then sends. After the reservation, each
// early return must first call `forget_queued`, or the id would stay queued without a job.
runtime::Task<void> recover_one(const DaemonContext& ctx, const fs::path& folder) {
    RecordingBook& book = ctx.recorder->book();
    auto loaded = co_await blocking_step(ctx.blocking, "recording recovery panicked",
                                         [&folder] { return recording::load_meta(folder); });
    // Folds a failed step and a failed load into one error, since both end in the same warning.
    Result<RecordingMeta> meta = loaded ? std::move(*loaded) : Result<RecordingMeta>(std::unexpected(loaded.error()));
    if (!meta) {
        log::warn(kRecordingRecoveryLog, "failed to recover recording {}: {}", folder.string(), meta.error().full_text());
        co_return;
    }
    const std::string id = meta->id;
    // Reserved before the repair so that a retry command cannot queue the same recording while its
    // record is being rewritten. A refusal is no error: somebody else already has the id.
    if (!book.reserve_job(job_from_meta(folder, *meta))) {
        log::info(kRecordingRecoveryLog, "recording {} is already queued (retried meanwhile); not recovering it", id);
        co_return;
    }
    auto repaired = co_await blocking_step(ctx.blocking, "recording recovery panicked",
                                           [&folder] { return repair_if_interrupted(folder); });
    // Three layers: the step may have failed, the repair may have returned an error, and below
    // them an empty optional means there was nothing to repair.
    if (!repaired || !*repaired) {
        book.forget_queued(id);
        const std::string why = !repaired ? "recording recovery panicked" : repaired->error().full_text();
        log::warn(kRecordingRecoveryLog, "failed to recover recording {}: {}", folder.string(), why);
        co_return;
    }
    // The record was read again after the reservation and is no longer interrupted, so the
    // reservation is given back without a message.
    if (!**repaired) {
        book.forget_queued(id);
        co_return;
    }
    const RecordingMeta& record = ***repaired;
    // The repair can settle on `Failed` instead of allowing another attempt. The user is told,
    // because from here only a retry by hand continues it.
    if (record.status == RecordingPhase::Failed) {
        book.forget_queued(id);
        log::warn(kRecordingRecoveryLog, "not resuming recording {}: {}", id, record.error.value_or(""));
        recorder_notice(ctx, fmt::format("Recording transcription stopped after {} interrupted attempts. Retry with: "
                                         "parlox recording retry {}",
                                         record.attempts, id));
        co_return;
    }
    log::info(kRecordingRecoveryLog, "resuming interrupted recording {} ({})", id, end_reason_debug(record.end_reason));
    // The job is built from the repaired record, not from the one loaded at the top. If sending
    // fails, the book has already dropped the reservation.
    if (Status sent = book.send_job(job_from_meta(folder, record)); !sent) {
        log::warn(kRecordingRecoveryLog, "failed to queue recording {}: {}", id, sent.error().full_text());
    }
}

runtime::Task<void> recover_interrupted(const DaemonContext& ctx) {
    const auto root = recording::recordings_root(config::recording_config(ctx.config).dir, ctx.env);
    if (!root) co_return;
    Interrupted found = co_await scan_under_slot(*ctx.recorder, *root);
    // The oldest first.
    for (auto it = found.folders.rbegin(); it != found.folders.rend(); ++it) {
        // The live recording's record also says `recording`, but it is not interrupted and must
        // not be repaired under its writer.
        if (found.running && *it == *found.running) continue;
        co_await recover_one(ctx, *it);
    }
}

using PendingSummaries = std::vector<recording::StoredRecording<recording::RecordingHeader>>;

// The transcribed recordings whose summary was pending, oldest first.
runtime::Task<PendingSummaries> scan_pending_summaries(const DaemonContext& ctx, const fs::path& root) {
    auto scanned = co_await blocking_step(ctx.blocking, "recording recovery panicked",
                                          [&root] { return recording::scan_recording_headers(root); });
    PendingSummaries pending;
    if (!scanned || !*scanned) co_return pending;
    // Walked backwards as well, to turn newest first into oldest first. A marked recording that is
    // not `Done` is left out.
    for (auto it = (*scanned)->rbegin(); it != (*scanned)->rend(); ++it) {
        if (it->record.summary_pending && it->record.status == RecordingPhase::Done) pending.push_back(std::move(*it));
    }
    co_return pending;
}

// An automatic summary of a time when summaries were on is not made now;
// its mark goes so that no later start asks again.
runtime::Task<void> drop_pending_summary(const DaemonContext& ctx, const fs::path& folder, const std::string& id) {
    log::info(kRecordingRecoveryLog, "recording {}: its automatic summary is not made: [recording] summary is off now", id);
    // A refused claim leaves the mark in place, so a later start finds the recording again. When
    // granted, it keeps a transcription from being reserved while the record is rewritten.
    auto claim = ctx.recorder->book().claim_for_rewrite(id);
    if (!claim) co_return;
    auto cleared = co_await blocking_step(ctx.blocking, "recording recovery panicked",
                                          [&folder] { return recording::clear_summary_pending(folder); });
    if (cleared && !*cleared) {
        log::warn(kRecordingRecoveryLog, "recording {}: failed to clear its pending summary: {}", id, cleared->error().full_text());
    }
}

// Summaries that were pending when the daemon stopped: asked ones always,
// automatic ones while summaries are still on.
runtime::Task<void> resume_pending_summaries(const DaemonContext& ctx) {
    const auto root = recording::recordings_root(config::recording_config(ctx.config).dir, ctx.env);
    if (!root) co_return;
    auto scanning = scan_pending_summaries(ctx, *root);
    PendingSummaries pending = co_await std::move(scanning);
    const bool summaries_on = config::recording_config(ctx.config).summary;
    for (const auto& [folder, header] : pending) {
        // Safe to dereference, as the scan kept only headers that have the mark.
        const recording::SummaryTrigger trigger = *header.summary_pending;
        // With summaries off, an `Auto` mark is cleared and one with another trigger is still
        // queued; with summaries on, both are queued.
        if (trigger == recording::SummaryTrigger::Auto && !summaries_on) {
            auto dropping = drop_pending_summary(ctx, folder, header.id);
            co_await std::move(dropping);
            continue;
        }
        log::info(kRecordingRecoveryLog, "recording {}: resuming its interrupted summary", header.id);
        auto queueing = queue_summary(job_from_meta(folder, header), trigger, ctx);
        if (Status queued = co_await std::move(queueing); !queued) {
            log::warn(kRecordingRecoveryLog, "recording {}: the summary was not queued again: {}", header.id,
                      queued.error().full_text());
        }
    }
}

}  // namespace

// Reads the record afresh instead of taking one from the caller, whose copy may date from before
// its reservation. The repair gets no options, unlike a retry by command, which passes the user's.
Result<std::optional<RecordingMeta>> repair_if_interrupted(const fs::path& folder) {
    auto meta = recording::load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (meta->status != RecordingPhase::Recording && meta->status != RecordingPhase::Processing) {
        return std::optional<RecordingMeta>();
    }
    auto repaired = recording::repair_recording(folder, std::nullopt);
    if (!repaired) return std::unexpected(std::move(repaired.error()));
    return std::optional<RecordingMeta>(std::move(*repaired));
}

// The steps are awaited one after another, so interrupted transcriptions enter the queue ahead of
// resumed summaries, and the retention sweep begins only when the other steps have returned.
runtime::Task<void> recover_recordings(SharedContext ctx) {
    if (!ctx->recorder) co_return;
    co_await recover_interrupted(*ctx);
    co_await resume_pending_summaries(*ctx);
    auto forced = network_retry(recording::Time::local(ctx->recorder->clock().wall_now()), true, *ctx);
    co_await std::move(forced);
    co_await audio_retention_sweep(*ctx);
}

}  // namespace parlox::daemon
