/*
 * Carries out recording commands: it checks the options, runs the chosen action and answers with
 * the recorder's status or an error text. The handler turns the options into checked ones, passes
 * them to one switch over the actions, and reads the status only after the action has ended.
 * Actions on stored recordings first resolve an id to a folder and record on the blocking pool,
 * since that reads the disk. Delete and retry then take the id in the recorder's book before they
 * touch the folder, because a record read earlier may be out of date by then. Failures travel back
 * as error values and are logged in the handler.
 */
#include "daemon/recording/recording_command.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/name_action.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/start_stop.hpp"
#include "daemon/recording/summary_job.hpp"
#include "daemon/recording/watchers.hpp"
#include "daemon/transcribe_recovery.hpp"
#include "log/log.hpp"
#include "recording/recording_options.hpp"
#include "recording/repair.hpp"
#include "recording/store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kRecordingCommandLog = "parloxd::recording";
// Measured on the recorder's clock and also named in the timeout message, so both change together.
constexpr std::chrono::seconds kClipboardLimit{10};

using ipc::RecordingAction;
using recording::RecordingMeta;
using recording::RecordingPhase;
using Stored = recording::StoredRecording<RecordingMeta>;

// A blocking step whose own result is a Result: one error either way.
template <typename F>
runtime::Task<std::invoke_result_t<F&>> on_pool(runtime::BlockingPool& pool, std::string panic_text, F f) {
    // Two layers come back: the outer error means that the step itself failed, the inner one is
    // what `f` returned. The callers' lambdas capture locals by reference, which holds because
    // each caller awaits this task before its frame ends.
    auto stepped = co_await blocking_step(pool, std::move(panic_text), std::move(f));
    if (!stepped) co_return std::unexpected(std::move(stepped.error()));
    co_return std::move(*stepped);
}

// Copies the id while the slot is locked and lets go of the lock on return, so the answer is a
// snapshot: a recording may start or stop before the caller acts on it.
runtime::Task<std::optional<std::string>> running_id(Recorder& recorder) {
    auto guard = co_await recorder.slot_lock.lock();
    if (!recorder.slot) co_return std::nullopt;
    co_return recorder.slot->meta.id;
}

std::string stored_status(const RecordingMeta& meta) { return std::string(recording::wire_name(meta.status)); }

// Reads the transcript on the pool, then hands the text to a second pool job that does the copy,
// and waits for that one only up to the limit. `found` is taken by value so that the record and
// folder live in this coroutine's frame while the lambda refers to them.
runtime::Task<Status> copy_transcript(SharedContext ctx, Stored found) {
    const RecordingMeta& meta = found.record;
    // The doubled Result keeps a failed pool step apart from a failed read, because only the read
    // error's errno decides which message the user gets below.
    auto reading = co_await on_pool(ctx->blocking, "recording bookkeeping panicked",
                                    [&]() -> Result<Result<std::string>> {
                                        return recording::read_transcript(found.folder, meta.id);
                                    });
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    if (!*reading) {
        const Error& why = reading->error();
        // A missing file is an ordinary state, not a disk error: the transcription has not
        // finished or has failed. The status in the message tells which, and only a failed
        // recording gets the retry hint.
        if (why.os_error() == ENOENT) {
            std::string text = "recording " + meta.id + " has no transcript yet (status " + stored_status(meta) + ")";
            if (meta.status == RecordingPhase::Failed) text += ". Retry with: parlox recording retry " + meta.id;
            co_return fail(std::move(text));
        }
        // Zero means that no system call failed, so the error already explains itself and passes
        // through unchanged. Other codes get the path and the system's text for the errno.
        if (why.os_error() == 0) co_return std::unexpected(why);
        auto path = recording::transcript_md_path(found.folder, meta.id);
        Error e("failed to read " + (path ? path->string() : found.folder.string()));
        e.with_cause(std::error_code(why.os_error(), std::generic_category()).message());
        co_return std::unexpected(std::move(e));
    }
    // On the pool without waiting for it: a clipboard that never answers
    // costs a thread, not the command.
    using Outcome = std::expected<Status, std::string>;
    // The job owns the sender, the copy function and the text, so it depends on nothing in this
    // frame and may run on after the wait below has given up.
    auto [tx, rx] = runtime::make_oneshot<Outcome>();
    ctx->blocking.post([tx = std::move(tx), copy = system_copy_to_clipboard(ctx->env),
                        text = std::move(**reading)](std::stop_token) mutable {
        // An exception is sent as text, so the waiting side gets an answer at once instead of
        // waiting out the limit.
        try {
            tx.send(Outcome(copy(text)));
        } catch (const std::exception& e) {
            tx.send(std::unexpected(std::string(e.what())));
        } catch (...) {
            tx.send(std::unexpected(std::string("unknown exception")));
        }
    });
    RecorderClock& clock = ctx->recorder->clock();
    auto got = co_await recv_until(clock, rx, clock.now() + kClipboardLimit);
    // The layers of `got` are peeled from the outside in: no value means the 10 seconds passed,
    // `*got` fails when the channel gave no outcome, `**got` fails when the copy threw, and
    // `***got` is the copy's own status. Each test relies on the ones before it, so their order
    // must stay.
    if (!got) {
        co_return std::unexpected(Error("failed to copy the transcript to the clipboard")
                                      .with_cause(runtime::timeout_message(kClipboardLimit)));
    }
    if (!*got || !**got) co_return fail("clipboard task panicked");
    if (!***got) {
        Error e("failed to copy the transcript to the clipboard");
        e.with_cause((***got).error());
        co_return std::unexpected(std::move(e));
    }
    recorder_notice(*ctx, "Recording transcript copied to the clipboard");
    co_return Status{};
}

// Refuses by what was typed, then by the live slot, then by the stored status, and last by the
// book, whose claim is the check that counts. The earlier ones mainly give the user a more fitting
// message.
runtime::Task<Status> delete_stored(SharedContext ctx, std::optional<std::string> typed) {
    // The view points into `typed`, which lives in this frame; a missing id becomes an empty view
    // and is refused like blank text.
    const std::string_view id_text = typed ? utf8::trim(*typed) : std::string_view();
    if (id_text.empty()) {
        co_return fail("which recording? Give its id: parlox recording delete <id> (parlox recording list shows them)");
    }
    if (utf8::equals_ascii_nocase(id_text, "last")) {
        co_return fail(
            "delete takes the recording's id, not \"last\", so the newest recording is never deleted by mistake: "
            "parlox recording list shows the ids");
    }
    const std::string id_query(id_text);
    // Exact, so a prefix that would do for copying does not delete anything.
    auto loaded = co_await on_pool(ctx->blocking, "recording bookkeeping panicked",
                                   [&] { return load_recording(ctx->config, ctx->env, id_query, true); });
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const std::string id = loaded->record.id;
    const std::filesystem::path folder = loaded->folder;
    Recorder& recorder = *ctx->recorder;
    if (auto running = co_await running_id(recorder); running && *running == id) {
        co_return fail("recording " + id +
                       " is being recorded: stop it first, or cancel it (parlox recording cancel), which deletes it");
    }
    // The slot did not hold this id, yet its record says it is recording. Such a folder is left
    // alone.
    if (loaded->record.status == RecordingPhase::Recording) co_return fail("recording " + id + " is still being recorded");
    if (loaded->record.status == RecordingPhase::Processing) {
        co_return fail("recording " + id + " is being transcribed: delete it once that is done");
    }
    // The record was read before several waits, so a job may have been queued for it since. The
    // claim checks the registry again and marks the id busy in one locked step, and from then on
    // `reserve_job` refuses it.
    auto claim = recorder.book().claim_for_delete(id);
    if (!claim) co_return std::unexpected(std::move(claim.error()));
    auto removed = co_await on_pool(ctx->blocking, "the delete panicked", [&folder]() -> Status {
        std::error_code ec;
        // The folder the resolver found, never what a link there points to.
        const auto type = std::filesystem::symlink_status(folder, ec).type();
        // A link or a plain file reaches this without an error code, which is why the cause has a
        // text of its own.
        if (ec || type != std::filesystem::file_type::directory) {
            Error e("failed to delete " + folder.string());
            e.with_cause(ec ? ec.message() : std::string("it is not a folder"));
            return std::unexpected(std::move(e));
        }
        return recording::delete_recording_folder(folder);
    });
    // Released before the result is looked at, so that a failed delete leaves the id free for
    // another try.
    claim->release();
    if (!removed) co_return removed;
    // Only after the folder is gone: a recording whose delete failed keeps its place among those
    // waiting.
    recorder.book().forget_waiting(id);
    log::info(kRecordingCommandLog, "recording {} deleted: {}", id, folder.string());
    co_return Status{};
}

// Audio is left when retention did not take it and some track file exists.
// A track behind a link counts: the run refuses the link and its record says
// so, where "no audio left" would blame the retention.
bool has_audio_left(const std::filesystem::path& folder, const RecordingMeta& meta) {
    if (meta.audio_deleted) return false;
    for (const recording::TrackMeta& track : meta.tracks) {
        auto path = recording::track_path(folder, track);
        if (!path) continue;
        // Asked before `exists`, which follows links and would report a link with a missing target
        // as no file.
        if (recording::track_link(folder, track.kind)) return true;
        std::error_code ec;
        if (std::filesystem::exists(*path, ec)) return true;
    }
    return false;
}

// The order is reserve, repair, send. The reservation keeps a delete, a rewrite or a second retry
// off the id while the repair works on the record, and the worker gets the job only once the
// repair has succeeded.
runtime::Task<Status> retry_stored(SharedContext ctx, std::string query, ipc::RecordingOptions options) {
    auto loaded = co_await on_pool(ctx->blocking, "recording bookkeeping panicked",
                                   [&] { return load_recording(ctx->config, ctx->env, query, options.exact); });
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const std::string id = loaded->record.id;
    const std::filesystem::path folder = loaded->folder;
    Recorder& recorder = *ctx->recorder;
    if (auto running = co_await running_id(recorder); running && *running == id) {
        co_return fail("recording " + id + " is still in progress");
    }
    auto checked = co_await on_pool(ctx->blocking, "recording bookkeeping panicked",
                                    [&]() -> Result<bool> { return has_audio_left(folder, loaded->record); });
    const bool audio = checked.value_or(false);
    if (!audio) co_return fail("recording " + id + " has no audio left to transcribe (deleted by audio_retention_days)");
    const ProcessingJob job = job_from_meta(folder, loaded->record);
    if (Status reserved = recorder.book().reserve_job(job); !reserved) co_return reserved;
    auto repaired = co_await on_pool(ctx->blocking, "recording repair panicked",
                                     [&] { return recording::repair_recording(folder, options); });
    // The reservation has to be taken back here, or the id would stay queued with no job behind it
    // and every later retry would be refused.
    if (!repaired) {
        recorder.book().forget_queued(id);
        co_return std::unexpected(std::move(repaired.error()));
    }
    // No cleanup on failure: `send_job` drops the reservation itself.
    if (Status sent = recorder.book().send_job(job); !sent) co_return sent;
    // A track without a language of its own is logged in words: with mic "de" and no system
    // language the line reads "mic in de, system audio in the configured language".
    const auto language = [](const std::optional<std::string>& l) {
        return l ? *l : std::string("the configured language");
    };
    log::info(kRecordingCommandLog, "recording {} queued for transcription again (mic in {}, system audio in {})", id,
              language(repaired->mic_language), language(repaired->system_language));
    co_return Status{};
}

// `c` and `options` are references into the handler's frame, so this task must be awaited there
// and not detached.
runtime::Task<Status> run_action(SharedState state, SharedContext ctx, const ipc::cmd::Recording& c,
                                 const ipc::RecordingOptions& options) {
    // Copy, retry, name and summarize fall back to the newest recording. Delete is given the raw
    // `c.id` instead, so that a missing id is refused rather than read as "last".
    const std::string id = c.id.value_or("last");
    switch (c.action) {
        case RecordingAction::Start: co_return co_await start_recording(state, ctx, c.title, options);
        case RecordingAction::Stop:
            co_return co_await stop_recording(ctx, std::nullopt, recording::RecordingEndReason::Stopped);
        case RecordingAction::Toggle: {
            // The inner block gives the slot lock back before anything is started or stopped;
            // `running` is therefore what held at that moment.
            bool running = false;
            {
                auto guard = co_await ctx->recorder->slot_lock.lock();
                running = ctx->recorder->slot.has_value();
            }
            if (!running) co_return co_await start_recording(state, ctx, c.title, options);
            co_return co_await stop_recording(ctx, std::nullopt, recording::RecordingEndReason::Stopped);
        }
        case RecordingAction::Cancel: co_return co_await cancel_recording(ctx);
        // Nothing to do: the handler attaches the current status to every successful reply.
        case RecordingAction::Status: co_return Status{};
        case RecordingAction::Copy: {
            auto loaded = co_await on_pool(ctx->blocking, "recording bookkeeping panicked",
                                           [&] { return load_recording(ctx->config, ctx->env, id, options.exact); });
            if (!loaded) co_return std::unexpected(std::move(loaded.error()));
            co_return co_await copy_transcript(ctx, std::move(*loaded));
        }
        case RecordingAction::Delete: co_return co_await delete_stored(ctx, c.id);
        // Built with the processing of recordings.
        case RecordingAction::Retry: co_return co_await retry_stored(ctx, id, options);
        case RecordingAction::Name: co_return co_await name_stored_speaker(ctx, id, options);
        case RecordingAction::Summarize: co_return co_await summarize_action(ctx, id, options.exact);
    }
    co_return Status{};
}

}  // namespace

Result<Stored> load_recording(const config::Config& config, const EnvLookup& env, const std::string& id, bool exact) {
    const auto root = recording::recordings_root(config::recording_config(config).dir, env);
    if (!root) return std::unexpected(recording::no_recordings_root());
    auto found = recording::resolve_recording(*root, id);
    if (!found) return found;
    const std::string_view wanted = utf8::trim(id);
    // With the record "abc123", the text "abc" may resolve as a prefix but is refused here when
    // `exact` is set, while " abc123 " passes because the blanks are trimmed first.
    if (exact && found->record.id != wanted) {
        return fail("no recording has the id " + std::string(wanted) + ": it may have been deleted");
    }
    return found;
}

ipc::RecordingStatus locked_recording_status(const DaemonContext& ctx) {
    if (!ctx.recorder) return {};
    return ctx.recorder->book().locked_status();
}

runtime::Task<ipc::Response> handle_recording_command(SharedState state, SharedContext ctx, ipc::cmd::Recording c) {
    const std::string_view action = ipc::debug_name(c.action);
    auto options = recording::apply_recording_options(c.options);
    // Bad options refuse the command before any action runs, whichever action it is.
    if (!options) {
        log::warn(kRecordingCommandLog, "recording {} refused: {}", action, options.error());
        co_return ipc::error_reply(std::move(options.error()));
    }
    // The task refers to `c` and `*options`, both kept in this frame until the await below is
    // over.
    auto acting = run_action(state, ctx, c, *options);
    Status done = co_await std::move(acting);
    if (!done) {
        const std::string text = done.error().full_text();
        log::warn(kRecordingCommandLog, "recording {} failed: {}", action, text);
        co_return ipc::error_reply(text);
    }
    // Read from the registry after the action, so the reply already shows what the action changed
    // there.
    co_return ipc::reply::Recording{locked_recording_status(*ctx)};
}

}  // namespace parlox::daemon
