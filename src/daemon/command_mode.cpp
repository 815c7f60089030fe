/*
 * Runs a voice request in two halves. The handler checks the state, takes the selection, starts
 * the microphone and replies at once; a spawned session then collects the audio, transcribes it,
 * asks the model and has the answer typed. The halves meet in the daemon state under its lock: the
 * handler stores the capture and a pending record there, and the session takes the record out. A
 * stop or a cancel works by removing what the session depends on, which the session notices at its
 * next step. The lock is released before each wait, so other requests can get in.
 */
#include "daemon/command_mode.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "daemon/dictation/friendly_error.hpp"
#include "daemon/dictation/llm_cleanup.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/notices.hpp"
#include "daemon/dictation/session.hpp"
#include "daemon/dictation/session_audio.hpp"
#include "daemon/dictation/text_delivery.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "daemon/selection.hpp"
#include "daemon/speak.hpp"
#include "daemon/state_publisher.hpp"
#include "daemon/voice_sessions.hpp"
#include "llm/chat_client.hpp"
#include "llm/edit_prompt.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kCommandModeLog = "parloxd::command";

// The pending record marks a recording as command mode: it is stored as recording starts and taken
// out as the session moves to transcribing. A recording without it belongs to another kind of
// session, and the request is refused.
VoiceCommandKind command_mode_kind() {
    return {.feature = "command mode",
            .transcribing_refusal = "cannot start command mode while transcribing",
            .reading_aloud_refusal = "cannot start command mode while reading aloud \u2014 cancel read-aloud first",
            .other_recording_refusal = "a dictation is active but not in command mode: use toggle or cancel",
            .manual_stop_log = "command mode: manual stop",
            .is_ours = [](const DaemonState& st) { return st.pending_command_mode.has_value(); }};
}

// A coroutine though it awaits nothing, because start_voice_recording expects a task that may have
// to look something up. The error is held by reference, so the task must be awaited while the
// caller's error still exists.
runtime::Task<std::string> command_capture_failure(const Error& error) {
    co_return "failed to start audio capture: " + error.full_text();
}

// Steps 3 to 9 of the session, between taking the record and the finish.
runtime::Task<void> apply_spoken_instruction(const SharedContext& ctx, const SharedState& state,
                                             PendingCommandMode record,
                                             std::optional<std::chrono::steady_clock::time_point> started,
                                             std::vector<std::int16_t> samples) {
    const config::Config& cfg = ctx->config;
    feedback_tone(*ctx, FeedbackTone::Stop);
    const TranscriptRequest request = TranscriptRequest::command_mode();
    auto processing = process_transcript(samples, ctx, cfg.general.language, request, ctx->env);
    Result<std::string> instruction = co_await std::move(processing);
    // A placeholder: both branches below either replace it or leave the function before it is
    // read.
    Result<std::string> reply = std::unexpected(Error("no reply"));
    if (instruction) {
        // Nothing was said, so there is no notice, no history entry and no done tone. Like every
        // early return here, this goes back to command_mode_session, which still brings the state
        // to idle.
        if (instruction->empty()) co_return;
        log::debug(kCommandModeLog, "command mode: instruction = {}", *instruction);
        auto asking = ask_model(ctx, state, record.llm, record.selected_text, *instruction);
        ModelAnswer answer = co_await std::move(asking);
        if (answer.cancelled) {
            log::info(kCommandModeLog, "command mode: cancelled while waiting for the LLM");
            keep_unapplied(*ctx, *instruction, "command", seconds_since(started));
            notice_if(*ctx, progress_notices(*ctx), "Command cancelled");
            co_return;
        }
        reply = std::move(answer.reply);
        // A failed model call still leaves the spoken words to save; a failed transcription, in
        // the branch below, has none.
        if (!reply) keep_unapplied(*ctx, *instruction, "command", seconds_since(started));
    } else {
        reply = std::unexpected(std::move(instruction.error()));
    }
    // Transcription and model failures meet here. The notice depends on the notify setting alone,
    // so it appears even when the overlay suppresses progress notices.
    if (!reply) {
        const std::string friendly = friendly_transcription_error(reply.error());
        log::error(kCommandModeLog, "command mode: {}", reply.error().full_text());
        notice_if(*ctx, ctx->notify, "Command failed: " + friendly);
        co_return;
    }

    // Looked up only after the model has answered, so the check is made close to the typing and
    // not when the recording began.
    const bool terminal = co_await target_is_terminal(ctx);
    const bool clipboard_only = cfg.input.clipboard_only;
    injection::ReplyText prepared = injection::prepare_reply_text(*reply, terminal, clipboard_only);
    if (std::holds_alternative<injection::ReplyEmpty>(prepared)) {
        log::warn(kCommandModeLog, "command mode: LLM returned no usable text");
        notice_if(*ctx, ctx->notify, "Command mode: LLM returned empty text");
        co_return;
    }
    if (auto* refused = std::get_if<injection::ReplyMultiLineForTerminal>(&prepared)) {
        log::warn(kCommandModeLog, "command mode: refusing to inject {} chars of multi-line text into a terminal",
                  refused->text.size());
        // Here the model's reply is saved, not the instruction, because the reply is what the user
        // would want to recover. The notice is given the same history flag, so it mentions the log
        // only when an entry was requested.
        save_history_entry(cfg.general.history, refused->text, "command", cfg.general.language,
                           seconds_since(started), ctx->env);
        notice_if(*ctx, true, terminal_refusal_notice("Result", cfg.general.history));
        co_return;
    }
    std::string text = std::get<injection::ReplyReady>(std::move(prepared)).text;
    log::info(kCommandModeLog, "command mode: injecting {} chars", text.size());
    auto typing = type_prepared_text(ctx, std::move(text), terminal, terminal && !clipboard_only,
                                     {kCommandModeLog, "command mode", "injection task panicked"}, false);
    const bool typed = co_await std::move(typing);
    // Sounds whether or not the text was typed; only the notice below depends on that.
    feedback_tone(*ctx, FeedbackTone::Done);
    // A text that was not typed has its own notice: nothing was applied.
    if (typed) notice_if(*ctx, progress_notices(*ctx), "Command applied: " + *instruction);
}

}  // namespace

// The caller picks the condition: progress_notices for progress, the notify setting for failures,
// plain true for the terminal refusal. Without a notifier even a forced notice is dropped.
void notice_if(const DaemonContext& ctx, bool on, std::string body) {
    if (on && ctx.notifier) ctx.notifier->notify(std::move(body));
}

bool progress_notices(const DaemonContext& ctx) { return ctx.notify && !ctx.overlay_enabled; }

std::optional<std::string> started_notice(const DaemonContext& ctx, std::string body) {
    if (!progress_notices(ctx)) return std::nullopt;
    return body;
}

config::LlmConfig llm_settings(const config::Config& config) { return config.llm ? *config.llm : config::LlmConfig{}; }

// The arguments are taken by value, so the coroutine owns them across its waits. An emptied
// model_call is the sole sign of a cancel, so other code must not clear that slot for another
// reason while the wait lasts.
runtime::Task<ModelAnswer> ask_model(SharedContext ctx, SharedState state, config::LlmConfig llm, std::string selected,
                                     std::string instruction) {
    const std::chrono::nanoseconds limit = ctx->voice_command_model_limit.value_or(kLlmCleanupLimit);
    auto call = runtime::spawn_task(ctx->executor, "voice command model call",
                                    llm::llm_edit(std::move(llm), std::move(selected), std::move(instruction), ctx->env));
    {
        auto locked = co_await state->lock();
        // Stored before the wait begins, or a cancel would find nothing to abort. The local handle
        // stays usable for joining and aborting after the slot is emptied.
        locked->model_call = call;
    }
    auto waiting = runtime::with_timeout(limit, call.join());
    // Three layers, unpacked from the outside in below: whether the time limit passed, whether the
    // task itself ended normally, and whether the model call gave text or an error.
    Result<Result<Result<std::string>>> ended = co_await std::move(waiting);
    bool cancelled = false;
    {
        // The test and the reset share one hold of the lock, so a cancel either came earlier and
        // is seen here, or comes later and finds no call.
        auto locked = co_await state->lock();
        // A cancel took the call out (and aborted it).
        cancelled = !locked->model_call;
        locked->model_call.reset();
    }
    if (!ended) {
        // The time limit ended the wait, not the call: it goes too.
        call.abort();
        // Waits for the aborted call to end, so that it does not outlive this function; its result
        // is of no use any more.
        auto stopping = call.join();
        (void)co_await std::move(stopping);
    }
    // Checked first, so a cancel wins over a timeout and even over an answer that arrived at the
    // same moment.
    if (cancelled) co_return ModelAnswer{fail("cancelled"), true};
    if (!ended) {
        co_return ModelAnswer{std::unexpected(Error("the LLM did not answer within " + llm::limit_text(limit),
                                                    ErrorKind::Timeout)),
                              false};
    }
    if (!*ended) co_return ModelAnswer{std::unexpected(std::move(ended->error())), false};
    co_return ModelAnswer{std::move(**ended), false};
}

void keep_unapplied(const DaemonContext& ctx, std::string said, std::string_view label, double duration_secs) {
    save_history_entry(ctx.config.general.history, std::move(said), std::string(label) + " (not applied)",
                       ctx.config.general.language, duration_secs, ctx.env);
}

// Counts up to the moment of the call, not to the end of the speech: 5 s of recording followed by
// 4 s of transcription and model time gives 9. The steady clock keeps it unaffected by changes to
// the system time.
double seconds_since(const std::optional<std::chrono::steady_clock::time_point>& started) {
    if (!started) return 0.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - *started).count();
}

// `history` must be the setting the text was saved under, otherwise the notice would point to an
// entry that was never written.
std::string terminal_refusal_notice(std::string_view head, bool history) {
    std::string notice(head);
    notice += " spans multiple lines and the target is a terminal \u2014 not typed. ";
    notice += history ? "Recover it with 'parlox log'." : "History is off, so it was discarded.";
    return notice;
}

runtime::Task<std::optional<ipc::Response>> enter_voice_command(const SharedContext& ctx, const SharedState& state,
                                                                const VoiceCommandKind& kind) {
    // The state is copied under the lock and judged after its release. Any read-aloud is stopped
    // first, so the copy shows what is left after that.
    ActivityState now{};
    {
        auto locked = co_await state->lock();
        stop_read_aloud(*locked, *ctx, kind.feature);
        now = locked->state;
    }
    switch (now) {
        case ActivityState::Idle: co_return std::nullopt;
        case ActivityState::Transcribing: co_return ipc::error_reply(kind.transcribing_refusal);
        case ActivityState::Synthesizing:
        case ActivityState::Speaking: co_return ipc::error_reply(kind.reading_aloud_refusal);
        case ActivityState::Recording: break;
    }
    auto locked = co_await state->lock();
    // The lock was free in between, so ownership is tested on the current state and not on the
    // copy.
    if (!kind.is_ours(*locked)) co_return ipc::error_reply(kind.other_recording_refusal);
    // The session task sees its audio end and goes on by itself.
    std::optional<audio::CaptureHandle> capture = std::exchange(locked->capture, std::nullopt);
    log::info(kCommandModeLog, "{}", kind.manual_stop_log);
    const ActivityState replied = locked->state;
    // Released before the stop is awaited: the session needs this lock once its audio ends, and
    // other requests should not wait for the device.
    locked.unlock();
    // A repeated stop finds the capture already taken and just gets the ok reply.
    if (capture) {
        auto stopping = capture->stop(ctx->blocking);
        (void)co_await std::move(stopping);
    }
    co_return ipc::ok_reply(replied);
}

// Until the state has moved to recording, a failure leaves it untouched and `store` uncalled, so
// the caller's record simply goes with the request. `store` runs under the lock and must not take
// it again.
runtime::Task<std::expected<runtime::Receiver<audio::AudioChunk>, ipc::Response>> start_voice_recording(
    const SharedContext& ctx, const SharedState& state,
    std::function<runtime::Task<std::string>(const Error&)> capture_failure,
    std::function<void(DaemonState&)> store) {
    feedback_tone(*ctx, FeedbackTone::Start);
    // The session listens to a copy: the capture keeps every sample, so that
    // a toggle can still finish the recording as a dictation.
    auto opening = audio::start_capture(ctx->blocking, ctx->config.audio.device, ctx->overlay_level, ctx->audio_devices,
                                        true);
    Result<audio::CaptureHandle> capture = co_await std::move(opening);
    if (!capture) {
        auto describing = capture_failure(capture.error());
        std::string message = co_await std::move(describing);
        co_return std::unexpected(ipc::error_reply(std::move(message)));
    }
    auto audio = capture->take_live_copy();
    if (!audio) co_return std::unexpected(ipc::error_reply(missing_audio_receiver_error().message()));

    auto locked = co_await state->lock();
    DaemonState& st = *locked;
    // Another request started something while the selection or the
    // microphone was being taken: this capture goes, its audio closed. A
    // dictation that started meanwhile would take the toggle to
    // transcribing, so only idle may start.
    std::expected<void, TransitionError> moved =
        st.state == ActivityState::Idle ? apply_activity_event(st.state, ActivityEvent::Toggle)
                                        : std::unexpected(TransitionError{st.state, ActivityEvent::Toggle});
    if (!moved) co_return std::unexpected(ipc::error_reply("state transition failed: " + moved.error().message()));
    // Set in the same hold of the lock as the move to recording, so whoever sees that state also
    // finds the capture, the start time and the record.
    st.capture = std::move(*capture);
    st.recording_started = std::chrono::steady_clock::now();
    store(st);
    co_return std::move(*audio);
}

// Only a missing input device leads to the device lookup; other errors are quoted in full. The
// same text is logged and returned.
runtime::Task<std::string> capture_failure_reply(SharedContext ctx, Error error, std::string_view target) {
    std::string message;
    if (is_no_input_device_error(error.full_text())) {
        auto listing = microphone_error_message(ctx);
        message = co_await std::move(listing);
    } else {
        message = "Failed to start audio capture: " + error.full_text();
    }
    log::error(target, "{}", message);
    co_return message;
}

runtime::Task<std::optional<std::vector<std::int16_t>>> collect_voice_session(
    std::string label, SharedContext ctx, SharedState state, runtime::Receiver<audio::AudioChunk> audio,
    std::function<bool(DaemonState&)> take) {
    auto collecting = capture_session_audio(label, ctx, state, std::move(audio));
    std::vector<std::int16_t> samples = co_await std::move(collecting);
    auto locked = co_await state->lock();
    DaemonState& st = *locked;
    // `take` is not called unless the state is recording, and its false means the record is gone;
    // either way the samples are dropped. It runs under the lock, so it must not lock the state
    // itself.
    if (st.state != ActivityState::Recording || !take(st)) co_return std::nullopt;
    // A manual stop has already taken the capture out; this clears one whose audio ended in
    // another way.
    st.capture.reset();
    // Not published: observers see recording until the session ends.
    (void)apply_activity_event(st.state, ActivityEvent::Toggle);
    co_return std::move(samples);
}

// The reply says recording without reading the state, so call this only after
// start_voice_recording has succeeded.
ipc::Response launch_voice_session(const DaemonContext& ctx, runtime::TaskGroup& owner,
                                   std::optional<std::string> started_notice, std::string task_name,
                                   runtime::Task<void> session) {
    if (started_notice) notice_if(ctx, true, std::move(*started_notice));
    (void)owner.spawn(std::move(task_name), std::move(session));
    return ipc::ok_reply(ActivityState::Recording);
}

// The state and the transcribing agent are both reset before publishing, so observers get them
// together. The zero level afterwards keeps the overlay from holding the last loudness.
runtime::Task<void> finish_voice_session(const SharedContext& ctx, const SharedState& state) {
    auto locked = co_await state->lock();
    (void)apply_activity_event(locked->state, ActivityEvent::TranscriptionDone);
    locked->transcribing_agent.reset();
    set_state(ctx->publisher, *locked);
    if (ctx->overlay_level) ctx->overlay_level->send(0.0f);
}

runtime::Task<ipc::Response> handle_command_mode(SharedContext ctx, SharedState state) {
    const VoiceCommandKind kind = command_mode_kind();
    // Before the read-aloud is stopped: no agent reply takes its place while
    // the recording opens the microphone.
    SpeechHold hold(ctx->speech_hold);
    auto entering = enter_voice_command(ctx, state, kind);
    // Refusals and the manual stop leave here; what follows runs only for a request that found the
    // daemon idle.
    if (std::optional<ipc::Response> early = co_await std::move(entering)) co_return std::move(*early);

    if (auto refused = recording_busy_refusal(*ctx, {"command mode", "Command mode"})) co_return ipc::error_reply(std::move(*refused));
    config::LlmConfig llm = llm_settings(ctx->config);

    log::info(kCommandModeLog, "command mode: getting selected text");
    auto selecting = get_selected_text(*ctx);
    SelectionResult selected = co_await std::move(selecting);
    if (!selected) co_return ipc::error_reply(selection_refusal_message(selected.error()));
    log::info(kCommandModeLog, "command mode: got {} chars of selected text", selected->size());

    // Selection and model settings are fixed at the request, so selecting something else while
    // speaking does not change what is edited.
    PendingCommandMode record{std::move(*selected), std::move(llm)};
    // The lambda refers to the local record and moves it out, which works because the start is
    // awaited here and calls it at most once.
    auto starting = start_voice_recording(ctx, state, command_capture_failure, [&record](DaemonState& st) {
        st.pending_command_mode = std::move(record);
    });
    auto audio = co_await std::move(starting);
    if (!audio) co_return std::move(audio.error());

    co_return launch_voice_session(*ctx, ctx->voice_sessions->tasks(),
                                   started_notice(*ctx, "Command mode: speak your instruction... (press again to stop)"),
                                   "command mode session", command_mode_session(ctx, state, std::move(*audio)));
}

runtime::Task<void> command_mode_session(SharedContext ctx, SharedState state,
                                         runtime::Receiver<audio::AudioChunk> audio) {
    std::optional<PendingCommandMode> record;
    std::optional<std::chrono::steady_clock::time_point> started;
    // The lambda fills both locals while the lock is held, so the record and its start time come
    // from the same recording. Samples are returned only if it found a record, which is why the
    // record is dereferenced unchecked below.
    auto collecting = collect_voice_session("command mode", ctx, state, std::move(audio), [&](DaemonState& st) {
        record = std::exchange(st.pending_command_mode, std::nullopt);
        started = std::exchange(st.recording_started, std::nullopt);
        return record.has_value();
    });
    std::optional<std::vector<std::int16_t>> samples = co_await std::move(collecting);
    // Leaves without finish_voice_session: this session never moved the state to transcribing, and
    // by now the state may belong to a newer request.
    if (!samples) {
        log::info(kCommandModeLog, "command mode: session cancelled \u2014 discarding recording");
        co_return;
    }
    auto applying = apply_spoken_instruction(ctx, state, std::move(*record), started, std::move(*samples));
    co_await std::move(applying);
    co_await finish_voice_session(ctx, state);
}

}  // namespace parlox::daemon
