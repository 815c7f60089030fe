/*
 * Transcribes kept recovery audio on request and removes the file once its text is in the history.
 * The request is resolved and the audio read first; only then is the daemon claimed by moving it
 * from idle to transcribing. Transcription, cleanup, history, clipboard and removal follow in that
 * order, and the activity then returns to idle. File and clipboard work runs on the blocking pool,
 * and each job is awaited before the data it refers to goes away.
 */
#include "daemon/transcribe_recovery.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "audio/recovery.hpp"
#include "config/validate_recording.hpp"
#include "daemon/dictation/notices.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "typing/host.hpp"
#include "util/utf8.hpp"
#include "xkbtype/clipboard.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kTranscribeRecoveryLog = "parloxd::recovery";
// Samples per second: a clip of 48000 samples counts as 3.0 seconds.
constexpr double kRate = 16000.0;

// Moves the activity under the state lock and publishes it.
runtime::Task<ActivityState> move_activity(const SharedState& state, const DaemonContext& ctx, ActivityEvent event) {
    auto locked = co_await state->lock();
    (void)apply_activity_event(locked->state, event);
    // Published before the lock is released, so readers see the activities in the order in which
    // they were set.
    set_state(ctx.publisher, *locked);
    co_return locked->state;
}

// Idle becomes transcribing; any other activity is the refusal's text.
runtime::Task<std::optional<std::string>> claim_idle(const SharedState& state, const DaemonContext& ctx) {
    auto locked = co_await state->lock();
    // The check and the change happen under one lock, so of two requests arriving together only
    // one can find the daemon idle.
    if (locked->state != ActivityState::Idle) {
        co_return fmt::format("busy: the daemon is {}; try again when it is idle", ipc::wire_name(locked->state));
    }
    (void)apply_activity_event(locked->state, ActivityEvent::RetryStart);
    set_state(ctx.publisher, *locked);
    co_return std::nullopt;
}

// Any failure is logged and becomes false, because a missed copy must not cost the caller its
// transcript.
runtime::Task<bool> copy_text(const std::string& text, const DaemonContext& ctx, const CopyToClipboard& copy) {
    Status copied;
    try {
        auto job = runtime::run_blocking(ctx.blocking, [&] { return copy(text); });
        copied = co_await std::move(job);
    } catch (const std::exception& e) {
        log::warn(kTranscribeRecoveryLog, "transcribe-recovery: clipboard task failed: {}", e.what());
        co_return false;
    }
    if (!copied) {
        log::warn(kTranscribeRecoveryLog, "transcribe-recovery: failed to copy the transcript: {}", copied.error().full_text());
        co_return false;
    }
    co_return true;
}

// True when the file no longer exists.
runtime::Task<bool> remove_file(const std::filesystem::path& path, const DaemonContext& ctx) {
    // errno belongs to the thread that made the call, so it is read inside the job and handed back
    // as the result, with 0 for success.
    auto job = runtime::run_blocking(ctx.blocking, [&path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    const int err = co_await std::move(job);
    if (err == 0) {
        log::info(kTranscribeRecoveryLog, "transcribe-recovery: removed {}", path.string());
        co_return true;
    }
    if (err == ENOENT) {
        log::info(kTranscribeRecoveryLog, "transcribe-recovery: {} was already gone", path.string());
        co_return true;
    }
    log::warn(kTranscribeRecoveryLog, "transcribe-recovery: failed to remove {}: {}", path.string(), std::strerror(err));
    co_return false;
}

// Owned by the request's coroutine, which outlives the transcription that borrows it by reference.
struct Clip {
    std::filesystem::path path;
    std::vector<std::int16_t> samples;
    std::string language;
};

// From the transcription on; the activity is transcribing throughout.
runtime::Task<ipc::Response> transcribe_clip(const Clip& clip, SharedContext ctx, const RecoveryDeps& deps) {
    const std::string file = clip.path.string();
    const double seconds = static_cast<double>(clip.samples.size()) / kRate;
    log::info(kTranscribeRecoveryLog, "transcribe-recovery: {} ({:.1f} s, language {})", file, seconds, clip.language);

    const TranscriptRequest request = TranscriptRequest::recovery();
    auto processing = process_transcript(clip.samples, ctx, clip.language, request, deps.env);
    Result<std::string> transcript = co_await std::move(processing);
    if (!transcript) {
        log::error(kTranscribeRecoveryLog, "transcribe-recovery: transcription failed: {}", transcript.error().full_text());
        // Some failures already end their sentence (a hint on what to run).
        std::string why = friendly_transcription_error(transcript.error());
        // The sentence about the kept audio follows directly, so "no connection" becomes "no
        // connection." while a text that already ends in a full stop, exclamation mark or question
        // mark is left alone.
        if (!why.ends_with('.') && !why.ends_with('!') && !why.ends_with('?')) why += '.';
        co_return ipc::error_reply(fmt::format("transcription failed: {} The audio is kept at {}", why, file));
    }

    ipc::reply::Transcript reply;
    reply.file = file;
    bool in_history = true;
    // An empty transcript is not an error: history and clipboard are skipped, in_history stays
    // true, and the file is therefore removed.
    if (transcript->empty()) {
        log::info(kTranscribeRecoveryLog, "transcribe-recovery: nothing transcribed in {}", file);
    } else {
        auto cleanup = post_process_with_llm(std::move(*transcript), ctx, deps.cleanup);
        CleanedText cleaned = co_await std::move(cleanup);
        const config::GeneralConfig& general = ctx->config.general;
        // This result alone decides whether the audio may go. The label is built from the back end
        // and from whether the cleanup changed the text.
        in_history = save_history_entry(general.history, cleaned.text,
                                        history_backend_label(general.backend, cleaned.changed), clip.language,
                                        seconds, deps.env);
        auto copying = copy_text(cleaned.text, *ctx, deps.copy);
        // A failed copy only shows in the reply; it does not keep the file.
        reply.copied = co_await std::move(copying);
        log::info(kTranscribeRecoveryLog, "transcribe-recovery: {} chars from {}", utf8::char_count(cleaned.text), file);
        // Moved last, since the copy and the character count still read the text.
        reply.text = std::move(cleaned.text);
    }
    // The audio is the only lasting copy while the history misses the text
    // (a full disk): kept for another go, and the reply says it was not removed.
    if (!in_history) {
        log::warn(kTranscribeRecoveryLog, "transcribe-recovery: the history did not take the text, so {} is kept", file);
        co_return reply;
    }
    auto removing = remove_file(clip.path, *ctx);
    // If removal fails, the reply still carries the text, with removed set to false.
    reply.removed = co_await std::move(removing);
    co_return reply;
}

}  // namespace

CopyToClipboard system_copy_to_clipboard(EnvLookup env) {
    // The lookup is moved into the closure, so the returned function can be used after this call
    // has ended.
    return [env = std::move(env)](const std::string& text) -> Status {
        // Opened for this copy only; the X11 owner stays with the process.
        auto clipboard = xkbtype::system_clipboard(typing::make_typing_host(env));
        auto set = clipboard->set_text(text);
        if (!set) return std::unexpected(Error(set.error().full_text()));
        return {};
    };
}

runtime::Task<ipc::Response> transcribe_recovery(ipc::cmd::TranscribeRecovery request, SharedState state,
                                                 SharedContext ctx, RecoveryDeps deps) {
    const std::filesystem::path dir = audio::recovery_dir(deps.env);
    auto finding = runtime::run_blocking(ctx->blocking,
                                         [&dir, &request] { return audio::find_recovery_audio(dir, request.file); });
    Result<std::filesystem::path> found = co_await std::move(finding);

    Clip clip;
    clip.language = ctx->config.general.language;
    // An override from the request replaces the configured language once it parses. It is checked
    // before the search result, so a request with both a bad language and a missing file is
    // refused for the language.
    if (request.language) {
        auto checked = config::parse_language_code(*request.language);
        if (!checked) {
            log::warn(kTranscribeRecoveryLog, "rejected language override: {}", checked.error());
            co_return ipc::error_reply(std::move(checked.error()));
        }
        clip.language = std::move(*checked);
    }
    if (!found) {
        std::string message = found.error().full_text();
        log::warn(kTranscribeRecoveryLog, "transcribe-recovery refused: {}", message);
        co_return ipc::error_reply(std::move(message));
    }
    clip.path = std::move(*found);
    // Read before the daemon is claimed: a read error can then return directly, with no activity
    // to undo.
    auto reading = runtime::run_blocking(ctx->blocking, [&clip] { return audio::read_recovery_audio(clip.path); });
    Result<std::vector<std::int16_t>> samples = co_await std::move(reading);
    if (!samples) co_return ipc::error_reply("failed to read the recovery audio: " + samples.error().full_text());
    clip.samples = std::move(*samples);

    auto claiming = claim_idle(state, *ctx);
    // From here on the daemon is transcribing, so a new exit path must still pass through the
    // TranscriptionDone event below.
    if (auto busy = co_await std::move(claiming)) co_return ipc::error_reply(std::move(*busy));

    ipc::Response reply = ipc::error_reply("transcription failed: the request ended unexpectedly");
    try {
        auto work = transcribe_clip(clip, ctx, deps);
        reply = co_await std::move(work);
    } catch (const std::exception& e) {
        // Back to idle all the same, so the daemon never stays transcribing.
        log::error(kTranscribeRecoveryLog, "transcribe-recovery: {}", e.what());
        reply = ipc::error_reply(std::string("transcription failed: ") + e.what());
    }
    // Placed after the try block because co_await is not allowed inside a catch handler; success
    // and caught failure both pass here before the reply goes out.
    auto done = move_activity(state, *ctx, ActivityEvent::TranscriptionDone);
    co_await std::move(done);
    co_return reply;
}

}  // namespace parlox::daemon
