/*
 * Starts, stops and cancels dictation sessions on the daemon's shared state. A toggle acts on the
 * activity state it finds under the lock: when idle it opens the microphone and, for a streaming
 * back end, starts the pipeline task; when recording it moves the session's handles out, lets go
 * of the lock while the text is made, and takes it again to finish. Other tasks can change the
 * state in that gap, so the finish compares shared pointers and the activity state first. Cancel
 * tears down a recording at once, but during a transcription it only aborts the model call or
 * raises the stream's stop flag.
 */
#include "daemon/dictation/session.hpp"

#include <chrono>
#include <utility>

#include "config/validate_recording.hpp"
#include "daemon/command_mode.hpp"
#include "daemon/dictation/batch_finish.hpp"
#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/dictation/dictation_pipeline.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/notices.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "daemon/dictation/window_focus.hpp"
#include "daemon/speak.hpp"
#include "daemon/state_publisher.hpp"
#include "log/log.hpp"
#include "notify/notification.hpp"
#include "notify/notifier.hpp"
#include "runtime/blocking.hpp"
#include "transcription/backend.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kDictationSessionLog = "parloxd::dictation";

void progress_notice(const DaemonContext& ctx, std::string body) {
    if (progress_notices(ctx)) ctx.notifier->notify(std::move(body));
}

// The capture is given this same channel for its levels, so a closing zero has to come from here
// once a session stops. The channel may be absent.
void zero_overlay_level(const DaemonContext& ctx) {
    if (ctx.overlay_level) ctx.overlay_level->send_if_listened(0.0f);
}

// None when no window could be told; the session then starts all the same, without a window to
// focus.
runtime::Task<std::optional<std::string>> remember_focused_window(const SharedContext& ctx) {
    auto asking = focused_window_now(ctx, kDictationSessionLog);
    std::optional<std::string> focused = co_await std::move(asking);
    if (focused) log::info(kDictationSessionLog, "captured source window: {}", *focused);
    co_return focused;
}

// A missing microphone is answered with a message of its own, which has to be awaited; other
// errors carry their full text.
runtime::Task<std::string> capture_failure_message(const SharedContext& ctx, const Error& error) {
    if (is_no_input_device_error(error.full_text())) {
        auto listing = microphone_error_message(ctx);
        co_return co_await std::move(listing);
    }
    co_return "Failed to start audio capture: " + error.full_text();
}

// Copies the configured values into the settings. The audio receiver is moved in, as it has one
// owner; the stop flag and the recovery keeper are shared with the state, which lets a cancel
// reach the running task.
PipelineSettings pipeline_settings(const SharedContext& ctx, const SharedState& state,
                                   runtime::Receiver<audio::AudioChunk> audio, std::optional<std::string> window,
                                   std::shared_ptr<std::atomic<bool>> stop, const std::string& language,
                                   std::shared_ptr<DictationRecovery> recovery) {
    const config::Config& cfg = ctx->config;
    PipelineSettings s{.audio = std::move(audio), .options = session_transcribe_options(cfg, language)};
    s.source_window = std::move(window);
    s.session_stop = std::move(stop);
    s.backend = ctx->backend;
    s.window_tracker = ctx->window_tracker;
    s.ctx = ctx;
    s.state = state;
    s.recovery = std::move(recovery);
    s.session_language = language;
    s.history_label = cfg.general.backend;
    s.notify = cfg.general.notify;
    s.overlay = cfg.general.overlay;
    s.remove_filler_words = cfg.general.remove_filler_words;
    s.audio_feedback = cfg.general.audio_feedback;
    s.audio_feedback_volume = cfg.general.audio_feedback_volume;
    s.history = cfg.general.history;
    s.silence_timeout_ms = cfg.general.silence_timeout_ms;
    s.filler_words = cfg.general.filler_words;
    s.replacements = cfg.replacements;
    s.key_delay = std::chrono::milliseconds(cfg.input.key_delay_ms);
    s.modifier_wait = std::chrono::milliseconds(cfg.input.modifier_wait_ms);
    s.clipboard_fallback = cfg.input.clipboard_fallback;
    s.clipboard_only = cfg.input.clipboard_only;
    s.injector = cfg.input.backend;
    s.terminal_classes = cfg.input.terminal_classes;
    return s;
}

// Algorithm of the first toggle: everything under the lock.
runtime::Task<ipc::Response> start_session(const SharedContext& ctx, const SharedState& state, DaemonState& st,
                                           const std::optional<std::string>& language) {
    if (auto refused = recording_busy_refusal(*ctx, {"dictation", "Dictation"})) co_return ipc::error_reply(std::move(*refused));
    // A bad code refuses the toggle before the microphone is opened, so there is nothing to undo.
    auto checked = parse_language_override(language);
    if (!checked) co_return ipc::error_reply(std::move(checked.error()));
    const std::string session_language = effective_session_language(*checked, ctx->config.general.language);

    // No back end at all counts as not streaming and takes the batch path.
    const bool streaming = ctx->backend && ctx->backend->is_streaming();
    // Asked before the capture opens, because the user may switch windows during the waits that
    // follow.
    std::optional<std::string> window = co_await remember_focused_window(ctx);

    auto opening = audio::start_capture(ctx->blocking, ctx->config.audio.device, ctx->overlay_level, ctx->audio_devices);
    Result<audio::CaptureHandle> capture = co_await std::move(opening);
    if (!capture) {
        auto describing = capture_failure_message(ctx, capture.error());
        std::string message = co_await std::move(describing);
        log::error(kDictationSessionLog, "{}", message);
        co_return ipc::error_reply(std::move(message));
    }

    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<runtime::TaskHandle<SessionOutcome>> task;
    auto recovery = make_dictation_recovery(*ctx);
    if (streaming) {
        auto audio = capture->take_audio();
        // The capture is still a local here: returning drops it and leaves the state untouched.
        if (!audio) co_return ipc::error_reply(missing_audio_receiver_error().message());
        stop = std::make_shared<std::atomic<bool>>(false);
        // The task is given the shared state while this function still runs under its lock, so
        // whatever the task does under that lock waits until the session is recorded below. The
        // window is passed as a copy because it is used again afterwards.
        task = ctx->dictation_pipeline->start(
            pipeline_settings(ctx, state, std::move(*audio), window, stop, session_language, recovery));
        if (window) {
            auto tracker = ctx->window_tracker;
            // The closure runs on the blocking pool, so it owns copies of the tracker pointer and
            // the window id. A failure to focus is only logged and the session goes on.
            auto focusing = runtime::run_blocking(ctx->blocking, [tracker, id = *window] { return tracker->focus_window(id); });
            Status focused = co_await std::move(focusing);
            if (!focused) log::warn(kDictationSessionLog, "failed to pre-focus window: {}", focused.error().full_text());
        }
    }

    // From here on the state owns the session; a later toggle or cancel finds its handles there.
    st.capture = std::move(*capture);
    st.source_window = std::move(window);
    st.recording_started = std::chrono::steady_clock::now();
    st.session_language = session_language;
    st.recovery = std::move(recovery);
    // Only a streaming session fills these two. The stop later tells a stream from a batch
    // recording by whether the task is present.
    if (task) {
        st.pipeline_task = std::move(task);
        st.stream_stop = std::move(stop);
    }
    // The activity state moves last, so the early returns above leave it as it was.
    auto moved = apply_activity_event(st.state, ActivityEvent::Toggle);
    if (!moved) {
        st.capture.reset();
        st.source_window.reset();
        st.pipeline_task.reset();
        st.stream_stop = nullptr;
        st.session_language.reset();
        st.recovery.reset();
        co_return ipc::error_reply(moved.error().message());
    }
    log::info(kDictationSessionLog, "started recording");
    set_state(ctx->publisher, st);
    feedback_tone(*ctx, FeedbackTone::Start);
    progress_notice(*ctx, "Dictating...");
    co_return ipc::ok_reply(st.state);
}

// What the stopping toggle takes out of the record before it lets go of the lock.
struct StoppedSession {
    std::optional<audio::CaptureHandle> capture;
    std::optional<std::string> window;
    // Stays set after the join, since the finish still asks it whether the session was streamed.
    std::optional<runtime::TaskHandle<SessionOutcome>> task;
    // Serves as the session's identity too: the finish compares it with the flag in the state.
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::string language;
    std::shared_ptr<DictationRecovery> recovery;
    // Held apart from the capture, because the gaps are reported after the capture has gone.
    std::shared_ptr<const audio::CaptureGapLog> gaps;
};

// Empties the state with std::exchange rather than a plain move, since a moved-from optional still
// counts as holding a value and a later cancel would take it for a live handle.
StoppedSession take_session(const DaemonContext& ctx, DaemonState& st) {
    StoppedSession s;
    s.capture = std::exchange(st.capture, std::nullopt);
    // Fetched while the handle is still here; both ways of finishing consume the capture.
    if (s.capture) s.gaps = s.capture->gap_log();
    s.window = std::exchange(st.source_window, std::nullopt);
    s.task = std::exchange(st.pipeline_task, std::nullopt);
    // Copied and left in the state, so that a cancel during the transcription can still raise it.
    s.stop = st.stream_stop;
    s.started = std::exchange(st.recording_started, std::nullopt);
    auto language = std::exchange(st.session_language, std::nullopt);
    s.language = language ? std::move(*language) : ctx.config.general.language;
    // A command-mode recording finished as a dictation gets its keeper here.
    if (!st.recovery) st.recovery = make_dictation_recovery(ctx);
    // The state keeps its reference as well; the finish compares the two before clearing it.
    s.recovery = st.recovery;
    return s;
}

runtime::Task<SessionOutcome> await_pipeline(const SharedContext& ctx, StoppedSession& s) {
    // The capture has to stop before the join: with the microphone still feeding it, the task
    // would have no end of audio to finish on. The samples returned by the stop are ignored, as
    // the task received the audio through its channel.
    if (s.capture) {
        // Closing the audio ends the task's feed.
        auto stopping = s.capture->stop(ctx->blocking);
        (void)co_await std::move(stopping);
        s.capture.reset();
    }
    // There are two layers of result. An error of the join itself, where the task gave no outcome,
    // is turned into a failed outcome; otherwise the task's own outcome, good or failed, is passed
    // on.
    Result<SessionOutcome> joined = co_await s.task->join();
    if (!joined) co_return fail("streaming task panicked: " + joined.error().message());
    co_return std::move(*joined);
}

// The capture filled a lost stretch with silence and went on; the user
// hears why the middle of what they said may be missing.
void tell_lost_microphone(const DaemonContext& ctx, const std::vector<audio::CaptureGap>& gaps) {
    // Each gap gets its own warning and notice, so two gaps give two of each and an empty list
    // gives none.
    for (const audio::CaptureGap& gap : gaps) {
        const std::string text = audio::gap_text(audio::kMicTrackName, gap);
        log::warn(kDictationSessionLog, "{}; the dictation kept what was captured", text);
        if (ctx.notify && ctx.notifier) ctx.notifier->notify("Dictation: " + text + "; what was captured is kept");
    }
}

void log_outcome_failure(const Error& error) { log::error(kDictationSessionLog, "transcription failed: {}", error.full_text()); }

// The end of a stop, under the lock again.
ipc::Response finalize_session(const DaemonContext& ctx, DaemonState& st, const StoppedSession& s,
                               const SessionOutcome& outcome, double duration_secs) {
    // The lock was free during the transcription, so the state may already belong to a newer
    // session. Its flag is another object, the pointers differ, and it stays in place; the keeper
    // below is treated likewise.
    if (s.stop && st.stream_stop == s.stop) st.stream_stop = nullptr;
    if (st.recovery == s.recovery) st.recovery = nullptr;
    auto moved = apply_activity_event(st.state, ActivityEvent::TranscriptionDone);
    // A refused event in any state but idle means that the state has moved on to something else,
    // which is left as it is. Refused while idle means that this session was already ended, and
    // that case is handled below.
    if (!moved && st.state != ActivityState::Idle) return ipc::error_reply(moved.error().message());
    set_state(ctx.publisher, st);
    // Sent again although the stop sent a zero earlier: the capture was still open then and could
    // have published another level.
    zero_overlay_level(ctx);
    if (!moved) {
        // The session task (or a cancel) has ended the session already.
        if (outcome) {
            log::info(kDictationSessionLog, "transcription complete (pipeline-finalized): {} chars", outcome->text.size());
        } else {
            log_outcome_failure(outcome.error());
        }
        return ipc::ok_reply(st.state);
    }
    // A session task that ended while still recording (its server went)
    // has written the history and shown the failure itself.
    const bool streamed = s.task.has_value();
    // The reply is still ok, because the toggle itself worked. A streamed failure gets no second
    // notice here.
    if (!outcome) {
        log_outcome_failure(outcome.error());
        if (ctx.notify && !streamed) ctx.notifier->notify("Transcription failed: " + outcome.error().full_text());
        return ipc::ok_reply(st.state);
    }
    log::info(kDictationSessionLog, "transcription complete: {} chars", outcome->text.size());
    // An empty text leaves no history entry, and a streamed one was saved by its own task.
    if (!outcome->text.empty() && !streamed) {
        save_history_entry(ctx.config.general.history, outcome->text,
                           history_backend_label(ctx.config.general.backend, outcome->llm_changed), s.language,
                           duration_secs, ctx.env);
    }
    // Sounds for an empty text too, while the notice below needs a text that was typed.
    feedback_tone(ctx, FeedbackTone::Done);
    // A text that could not be typed was announced with where it went
    // instead; nothing typed was told by the notice that skipped it.
    if (outcome->typed && !outcome->text.empty()) {
        progress_notice(ctx, "Done: " + notify::truncate_for_notice(outcome->text, notify::kNoticeTextBytes));
    }
    return ipc::ok_reply(st.state);
}

// Takes the lock guard by value, because it must release the lock halfway through. The context and
// state pointers are its own copies, which keep both alive across the waits.
runtime::Task<ipc::Response> stop_session(SharedContext ctx, SharedState state, StateLock::Ref locked,
                                          std::optional<std::string> language) {
    // Valid only up to the unlock below; the finish works on the state through a fresh lock.
    DaemonState& st = *locked;
    (void)apply_activity_event(st.state, ActivityEvent::Toggle);
    log::info(kDictationSessionLog, "stopped recording, transitioning to transcribing");
    // The recording may have begun as a command-mode, llm-command or agent session. This toggle
    // turns it into a dictation, so those records must go before the lock does.
    discard_pending_sessions(st, "toggle-stop");
    // Published before the long wait, so that listeners see the transcription begin.
    set_state(ctx->publisher, st);
    zero_overlay_level(*ctx);
    feedback_tone(*ctx, FeedbackTone::Stop);
    progress_notice(*ctx, "Transcribing...");
    StoppedSession s = take_session(*ctx, st);
    // The override only causes a warning here. For a session started with 'en', stopping with 'de'
    // still transcribes as 'en', while 'en' again passes silently.
    if (language && *language != s.language) {
        log::warn(kDictationSessionLog,
                  "language override '{}' ignored \u2014 this session was started with '{}'; pass -l on the toggle "
                  "that starts recording",
                  *language, s.language);
    }
    // The session task sets the state to idle itself, so joining it with the lock held could leave
    // the two waiting for each other. A cancel needs the lock during this time as well.
    locked.unlock();

    // A placeholder, as the type needs a value; both branches replace it.
    SessionOutcome outcome = fail("no outcome");
    if (s.task) {
        auto waiting = await_pipeline(ctx, s);
        outcome = co_await std::move(waiting);
    } else {
        auto finishing = finish_batch_dictation(std::move(s.capture), s.window, s.language, ctx, s.recovery);
        outcome = co_await std::move(finishing);
    }
    // Measured after the transcription, so 10 s of speech and 2 s of work give 12.0. Without a
    // start time it is 0.0.
    const double duration =
        s.started ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *s.started).count() : 0.0;

    ipc::Response reply = ipc::ok_reply(ActivityState::Idle);
    {
        // The inner block releases the lock before the gap notices and the removal of the recovery
        // audio, neither of which needs the state.
        auto relocked = co_await state->lock();
        reply = finalize_session(*ctx, *relocked, s, outcome, duration);
    }
    if (s.gaps) tell_lost_microphone(*ctx, s.gaps->all());
    // The text is in the history (or typed): its audio goes. A failure
    // keeps the file for transcribe-recovery.
    if (!s.task && outcome) {
        auto discarding = s.recovery->discard();
        co_await std::move(discarding);
    }
    co_return reply;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> parse_language_override(const std::optional<std::string>& text) {
    // The result has two levels: an empty optional means that no override was given, which is a
    // success, while the error side holds the message for a code that was rejected.
    if (!text) return std::optional<std::string>{};
    auto code = config::parse_language_code(*text);
    if (!code) {
        log::warn(kDictationSessionLog, "rejected language override: {}", code.error());
        return std::unexpected(code.error());
    }
    return std::optional<std::string>(std::move(*code));
}

// Goes by the wording of the error. If the audio code words it differently, the caller falls back
// to its general capture message.
bool is_no_input_device_error(std::string_view text) {
    return text.find("no default audio input device") != std::string_view::npos;
}

Error missing_audio_receiver_error() { return Error("failed to get audio receiver"); }

// With 'en' configured, an override of 'de' gives 'de' and no override gives 'en'.
std::string effective_session_language(const std::optional<std::string>& checked, const std::string& configured) {
    return checked ? *checked : configured;
}

void discard_pending_sessions(DaemonState& state, std::string_view reason) {
    // Each record is emptied as it is read, so a second call finds nothing and logs nothing.
    if (auto cm = std::exchange(state.pending_command_mode, std::nullopt)) {
        log::info(kDictationSessionLog, "{}: discarded command mode session", reason);
    }
    if (auto llm = std::exchange(state.pending_llm_command, std::nullopt)) {
        log::info(kDictationSessionLog, "{}: discarded llm-command '{}' session", reason, llm->name);
    }
    if (auto agent = std::exchange(state.pending_agent_turn, std::nullopt)) {
        // The label goes with it, so that the next recording is nobody's.
        state.recording_agent.reset();
        log::info(kDictationSessionLog, "{}: discarded agent '{}' voice turn", reason, agent->name);
    }
}

void teardown_dictation_session(DaemonState& state) {
    // Dropping the handle stops the capture; its thread ends by itself.
    state.capture.reset();
    // The flag goes up before the abort, since the pipeline shares it and aborting the task does
    // not set it.
    if (auto stop = std::exchange(state.stream_stop, nullptr)) stop->store(true);
    if (auto task = std::exchange(state.pipeline_task, std::nullopt)) task->abort();
    discard_pending_sessions(state, "cancel");
    // Drops the state's reference only; a pipeline that was given the keeper holds its own.
    state.recovery.reset();
    state.source_window.reset();
    state.session_language.reset();
}

runtime::Task<ipc::Response> toggle_dictation(SharedContext ctx, SharedState state, std::optional<std::string> language) {
    auto locked = co_await state->lock();
    // Runs before the state is read, so the switch acts on whatever this leaves behind.
    stop_read_aloud(*locked, *ctx, "toggle");
    switch (locked->state) {
        case ActivityState::Idle: {
            // Only borrows the state: the guard stays in this frame, which waits for the start, so
            // the lock is held throughout.
            auto starting = start_session(ctx, state, *locked, language);
            co_return co_await std::move(starting);
        }
        case ActivityState::Recording: {
            // Here the guard itself is handed over, as the stop has to unlock it.
            auto stopping = stop_session(ctx, state, std::move(locked), std::move(language));
            co_return co_await std::move(stopping);
        }
        case ActivityState::Transcribing:
            if (language) {
                log::warn(kDictationSessionLog, "language override '{}' ignored \u2014 daemon is still transcribing the previous session",
                          *language);
            }
            co_return ipc::error_reply("cannot toggle while transcribing");
        case ActivityState::Synthesizing:
        case ActivityState::Speaking: break;
    }
    co_return ipc::error_reply("cannot toggle while reading aloud \u2014 cancel read-aloud first");
}

runtime::Task<ipc::Response> cancel_dictation(SharedContext ctx, SharedState state) {
    const DaemonContext& c = *ctx;
    auto locked = co_await state->lock();
    DaemonState& st = *locked;
    // Worked out first, because the handle it tests is taken out of the state below.
    const bool agent_reply_playing = (st.state == ActivityState::Synthesizing || st.state == ActivityState::Speaking) &&
                                     st.read_aloud && st.read_aloud_kind == kReadAloudAgentReply;
    if (c.agent_notices) {
        if (agent_reply_playing) {
            c.agent_notices->drop_queued_notices();
        } else {
            c.agent_notices->drop_timed_notices();
        }
    }
    bool stopped_read_aloud = false;
    // Raises the playback's flag without waiting for it to end. This happens in whatever state the
    // daemon is, ahead of the cancel event.
    if (auto handle = std::exchange(st.read_aloud, nullptr)) {
        handle->stop.store(true);
        stopped_read_aloud = true;
        st.speaking_agent.reset();
        log::info(kDictationSessionLog, "cancel: stopped TTS playback");
    }
    // A read-aloud stops out loud; only a dictation is told as cancelled.
    const bool dictating = st.state == ActivityState::Recording;
    auto moved = apply_activity_event(st.state, ActivityEvent::Cancel);
    if (moved) {
        teardown_dictation_session(st);
        // The tray, the overlays and the agents' speech follow the published state.
        set_state(c.publisher, st);
        zero_overlay_level(c);
        log::info(kDictationSessionLog, "cancelled recording");
        if (dictating) progress_notice(c, "Dictation cancelled");
        co_return ipc::ok_reply(st.state);
    }
    // From here on the cancel event was refused. The activity state is left as it is and only the
    // work under way is told to end.
    if (st.state == ActivityState::Transcribing && st.model_call) {
        // A voice command waiting for the language model: the wait ends now,
        // the session keeps what was said and ends itself.
        std::exchange(st.model_call, std::nullopt)->abort();
        log::info(kDictationSessionLog, "cancel: stopped waiting for the language model");
        co_return ipc::ok_reply(st.state);
    }
    // The waiting stop still joins the task and finishes the session. Taking the flag out means
    // that a second cancel no longer gets in here.
    if (st.state == ActivityState::Transcribing && st.stream_stop) {
        std::exchange(st.stream_stop, nullptr)->store(true);
        log::info(kDictationSessionLog, "cancelled streaming session after stop; discarding untyped text");
        progress_notice(c, "Dictation cancelled");
        co_return ipc::ok_reply(st.state);
    }
    // Stopping a read-aloud is success enough, even where the state refused the event.
    if (stopped_read_aloud) co_return ipc::ok_reply(st.state);
    // A batch transcription with no model call under way ends up here: the cancel is refused and
    // the work goes on.
    co_return ipc::error_reply(moved.error().message());
}

}  // namespace parlox::daemon
