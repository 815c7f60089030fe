/*
 * Runs one streaming dictation from the first audio chunk to the final state change. Chunks from
 * the capture are held for recovery, measured by the silence gate and sent over a channel to the
 * back end task, whose text pieces flow over a second channel to the typing task. When the audio
 * ends, the sender is closed, then the back end is joined, then the typing is drained, and only
 * then is the session settled. Daemon state is changed only under its lock, which is not held
 * while audio is saved or history is written.
 */
#include "daemon/dictation/pipeline.hpp"

#include <fmt/format.h>

#include "daemon/activity.hpp"
#include "daemon/dictation/cleaning_rules.hpp"
#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/dictation/friendly_error.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/notices.hpp"
#include "daemon/dictation/text_delivery.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "daemon/state_publisher.hpp"
#include "log/log.hpp"
#include "notify/notification.hpp"
#include "notify/notifier.hpp"
#include "runtime/timeout.hpp"
#include "silencegate/vad.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kDictationPipelineLog = "parloxd::dictation::pipeline";
constexpr std::size_t kChannelItems = 256;
// Above this a clip without speech was not silent.
constexpr float kWithoutSpeechDbfs = -77.3f;
constexpr const char* kEndedBeforeTheAudio = "the transcription service stopped listening before the recording ended";

// Aborts the session's two tasks when the session task ends early (a cancel
// while recording aborts it): nothing is typed after a cancel.
struct ChildTasks {
    runtime::TaskHandle<Status> backend;
    runtime::TaskHandle<std::string> typing;
    ~ChildTasks() {
        backend.abort();
        typing.abort();
    }
};

// Reads the marks from the live gate's detector, so the session log uses the same wording as
// clip_span_text gives for a finished clip.
std::string span_text(const silencegate::SilenceGate& gate) {
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    if (gate.detector.first_mark) start = gate.detector.first_mark->start_sample;
    if (gate.detector.last_mark) end = gate.detector.last_mark->start_sample;
    return clip_span_text(start, end);
}

// Serves a single run: run empties s_.audio, and the untyped_ flag is never set back.
class Session {
public:
    Session(PipelineSettings s, PipelineTimings t) : s_(std::move(s)), t_(t) {}

    runtime::Task<SessionOutcome> run() {
        const auto started = std::chrono::steady_clock::now();
        const DaemonContext& ctx = *s_.ctx;
        // A null set is a success here, so with filler removal off the check below passes and the
        // worker gets no fillers. Both rule sets are resolved before a task is spawned, so a bad
        // one ends the session with nothing to abort.
        Result<SharedFillers> fillers = nullptr;
        if (s_.remove_filler_words) fillers = ctx.cleaning->fillers(s_.filler_words);
        if (!fillers) co_return std::unexpected(fillers.error());
        auto rules = ctx.cleaning->replacements(s_.replacements);
        if (!rules) co_return std::unexpected(rules.error());

        auto [audio_tx, audio_rx] = runtime::make_channel<transcription::AudioChunk>(kChannelItems);
        auto [text_tx, text_rx] = runtime::make_channel<std::string>(kChannelItems);
        // Shared by the typing worker and drain_typing: the worker's waits for a held modifier key
        // move the drain deadline.
        auto modifier_state = std::make_shared<injection::ModifierWaitState>();
        // Exists before either task is spawned, so leaving this coroutine at a later point aborts
        // both.
        ChildTasks children;
        children.backend = runtime::spawn_task(
            ctx.executor, "streaming backend",
            streaming_backend_task(s_.backend, std::move(audio_rx), std::move(text_tx), s_.options));

        TextWorkerInputs in;
        in.pieces = std::move(text_rx);
        in.fillers = *fillers;
        in.rules = *rules;
        in.server_turns = s_.backend->uses_server_turn_detection();
        in.clipboard_only = s_.clipboard_only;
        in.clipboard_fallback = s_.clipboard_fallback;
        in.settings = injection::InjectionSettings{s_.key_delay, s_.modifier_wait, s_.injector};
        in.terminal_classes = s_.terminal_classes;
        in.window_tracker = s_.window_tracker;
        in.source_window = s_.source_window;
        in.stop = s_.session_stop;
        in.modifier_state = modifier_state;
        in.injection = ctx.injection;
        in.pool = &ctx.blocking;
        in.timings = t_.worker;
        // The closure owns a reference to the context and to the flag instead of pointing at this
        // session, so it does not depend on the session's lifetime.
        in.not_typed = [shared = s_.ctx, history = s_.history, untyped = untyped_](bool on_clipboard) {
            *untyped = true;
            tell_text_not_typed(*shared, on_clipboard, history);
        };
        children.typing = runtime::spawn_task(ctx.executor, "streaming typing", streaming_text_worker(std::move(in)));

        silencegate::SilenceGate gate(silencegate::dictation_gate_config(s_.options.vad == config::VadKind::Rms),
                                      s_.silence_timeout_ms, audio::kCaptureRate);
        std::uint64_t samples = 0;
        bool ended_early = false;
        for (;;) {
            auto next = s_.audio.recv();
            auto chunk = co_await std::move(next);
            if (!chunk) break;
            samples += chunk->size();
            // Held before the chunk is moved into the channel. The recovery audio thus includes
            // the chunk that trips the silence gate and the one whose send fails, and
            // keep_unheard_audio can carry on with the next.
            if (s_.recovery) {
                s_.recovery->hold(*chunk);
                if (s_.recovery->spill_due()) {
                    auto spilling = s_.recovery->spill();
                    co_await std::move(spilling);
                }
            }
            // The chunk that completes the silence is not sent to the back end.
            if (silence_gate_step(gate, *chunk)) {
                auto stopping = auto_stop();
                co_await std::move(stopping);
                break;
            }
            auto send = audio_tx.send(std::move(*chunk));
            if (!co_await std::move(send)) {
                ended_early = true;  // the back end went before the audio
                break;
            }
        }

        const silencegate::LevelSummary summary = silencegate::gate_level_summary(gate);
        log::info(kDictationPipelineLog, "dictation audio: {}, {}", clip_levels_text(summary), span_text(gate));
        // Dropping the sender tells the back end that the audio is over. It must come before the
        // join, or a back end waiting for more audio would never end.
        audio_tx = {};

        std::optional<std::string> session_error;
        auto joining = children.backend.join();
        // Two layers again: the outer result is the task itself, the inner status is the
        // transcription. Only the second goes through friendly_transcription_error.
        Result<Status> backend = co_await std::move(joining);
        if (!backend) {
            log::error(kDictationPipelineLog, "streaming backend task panicked: {}", backend.error().full_text());
            session_error = "transcription task panicked: " + backend.error().full_text();
        } else if (!*backend) {
            log::error(kDictationPipelineLog, "streaming transcription error: {}", backend->error().full_text());
            session_error = friendly_transcription_error(backend->error());
        }

        log::debug(kDictationPipelineLog, "waiting for typing task to finish");
        // Drained after the back end has ended, so no new pieces arrive and the worker only has to
        // finish those it has. The text comes back also after a back end error, as the partial
        // transcript.
        auto draining = drain_typing(children.typing, *modifier_state);
        const std::string typed = co_await std::move(draining);

        // Audio the back end never heard is kept from here to the stop, also
        // when it ended without an error (a server closing mid-stream): what
        // the user says after that would be lost, and how much it had heard
        // by then is a matter of timing.
        const bool audio_goes_on = ended_early && s_.recovery;
        // With audio_goes_on set, end_session leaves the recovery audio alone, because more is
        // still to be added to it below.
        auto ending = end_session(started, typed, session_error, gate, summary, samples, audio_goes_on);
        SessionOutcome outcome = co_await std::move(ending);
        if (audio_goes_on) {
            // A server that closed without an error leaves session_error empty, so the notice
            // needs a reason of its own.
            auto keeping = keep_unheard_audio(session_error.value_or(kEndedBeforeTheAudio));
            co_await std::move(keeping);
        }
        co_return outcome;
    }

private:
    // The back end failed while the user still speaks: what they say goes on
    // into the recovery audio until the capture stops, then it is saved.
    runtime::Task<void> keep_unheard_audio(std::string session_error) {
        for (;;) {
            auto next = s_.audio.recv();
            auto chunk = co_await std::move(next);
            if (!chunk) break;
            s_.recovery->hold(*chunk);
            if (s_.recovery->spill_due()) {
                auto spilling = s_.recovery->spill();
                co_await std::move(spilling);
            }
        }
        // False even when some text was typed: the words spoken after the back end ended are in no
        // transcript.
        auto keeping = keep_audio(false);
        const std::optional<std::filesystem::path> kept = co_await std::move(keeping);
        // Nothing is shown when no file was kept, be it that the save failed or that there was
        // nothing worth keeping.
        if (kept && s_.notify) {
            s_.ctx->notifier->notify("Transcription failed: " + session_error + "\nAudio saved to " + kept->string() +
                                     "\nRetry with: parlox transcribe-recovery");
        }
    }

    // A session whose text did not all arrive (the back end failed, or
    // nothing came back) keeps its audio as recovery audio, unless it was
    // silent; one that ended well or was cancelled drops it.
    runtime::Task<std::optional<std::filesystem::path>> keep_audio(bool text_safe) {
        if (!s_.recovery) co_return std::nullopt;
        if (text_safe) {
            auto discarding = s_.recovery->discard();
            co_await std::move(discarding);
            co_return std::nullopt;
        }
        auto saving = s_.recovery->save(true);
        Result<std::optional<std::filesystem::path>> saved = co_await std::move(saving);
        // A failed save is logged and then looks like nothing kept, so the callers leave the path
        // and the retry hint out of their notices.
        if (!saved) {
            log::warn(kDictationPipelineLog, "failed to save recovery audio: {}", saved.error().full_text());
            co_return std::nullopt;
        }
        if (*saved) {
            log::info(kDictationPipelineLog, "audio saved for recovery: {} \u2014 retry with: parlox transcribe-recovery",
                      (*saved)->string());
        }
        co_return std::move(*saved);
    }

    runtime::Task<void> auto_stop() {
        const DaemonContext& ctx = *s_.ctx;
        log::info(kDictationPipelineLog, "silence auto-stop triggered after {}ms", s_.silence_timeout_ms);
        if (s_.notify && !s_.overlay) ctx.notifier->notify("Auto-stopped (silence detected)");
        // The lock is held to the end of the function, so dropping the capture and changing the
        // state appear as one step to others that take it.
        auto locking = s_.state->lock();
        auto st = co_await std::move(locking);
        // The state may have changed while waiting for the lock, for instance by a stop from the
        // user; a second toggle would then act on the wrong state.
        if (st->state != ActivityState::Recording) co_return;
        st->capture.reset();  // dropping the handle stops the capture
        auto moved = apply_activity_event(st->state, ActivityEvent::Toggle);
        if (!moved) {
            log::warn(kDictationPipelineLog, "auto-stop state transition failed: {}", moved.error().message());
            co_return;
        }
        set_state(ctx.publisher, *st);
    }

    // Waits for the typing task and returns what it typed, or an empty string if that is lost. The
    // deadline counts from the entry but gives way to modifier waits: when next_deadline has no
    // value, a key is held right now and a full drain period is granted from that moment. With a
    // drain of 10 s and a key still held when the first 10 s are up, the next check comes at about
    // 20 s. Only a deadline that has truly passed leads to the abort.
    runtime::Task<std::string> drain_typing(runtime::TaskHandle<std::string>& typing,
                                            const injection::ModifierWaitState& modifiers) {
        const auto base = std::chrono::steady_clock::now();
        auto deadline = injection::next_deadline(modifiers, base, t_.typing_drain)
                            .value_or(std::chrono::steady_clock::now() + t_.typing_drain);
        for (;;) {
            // Clamped at zero, since the deadline may have passed since it was computed.
            const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
            // A wait that times out leaves the task running, and the next pass joins it again.
            auto waiting = runtime::with_timeout(left, typing.join());
            auto ended = co_await std::move(waiting);
            if (ended) {
                if (*ended) co_return std::move(**ended);
                log::warn(kDictationPipelineLog, "typing task join failed during pipeline shutdown: {}", ended->error().full_text());
                co_return std::string();
            }
            // Asked again after each time-out, because the modifier state may have changed during
            // the wait.
            const auto again = injection::next_deadline(modifiers, base, t_.typing_drain);
            if (!again) {
                log::debug(kDictationPipelineLog, "typing task is waiting for a held modifier key; still draining");
                deadline = std::chrono::steady_clock::now() + t_.typing_drain;
                continue;
            }
            // A modifier wait that has since ended pushed the deadline back, so the remaining time
            // is still owed.
            if (*again > std::chrono::steady_clock::now()) {
                deadline = *again;
                continue;
            }
            // Whole seconds print as seconds, others as milliseconds: 10000 gives "10 s", 1500
            // gives "1500 ms".
            const auto ms = t_.typing_drain.count();
            log::warn(kDictationPipelineLog, "typing task did not finish within {}; aborting to unblock daemon state",
                      ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms));
            typing.abort();
            auto after = typing.join();
            auto aborted = co_await std::move(after);
            // The task may have finished just before the abort took hold; its text then still
            // counts.
            if (aborted) co_return std::move(*aborted);
            // The expected abort is known only by its message, so a change to that wording would
            // turn each abort here into a warning.
            if (aborted.error().message().find("was aborted") == std::string::npos) {
                log::warn(kDictationPipelineLog, "typing task reported an unexpected shutdown error after abort: {}",
                          aborted.error().full_text());
            }
            co_return std::string();
        }
    }

    // Settles the session in a fixed order: read the cancel flag, keep or drop the audio, report
    // an error, write the history, and at last leave the Transcribing state. The saving comes
    // before the error notice because the notice names the saved file.
    runtime::Task<SessionOutcome> end_session(std::chrono::steady_clock::time_point started, const std::string& typed,
                                              const std::optional<std::string>& session_error,
                                              const silencegate::SilenceGate& gate,
                                              const silencegate::LevelSummary& summary, std::uint64_t samples,
                                              bool audio_goes_on) {
        const DaemonContext& ctx = *s_.ctx;
        bool cancelled = false;
        {
            auto locking = s_.state->lock();
            auto st = co_await std::move(locking);
            // Cleared only if it is still this session's flag; another session may have put its
            // own there.
            if (st->stream_stop == s_.session_stop) st->stream_stop = nullptr;
            // Read once under the lock, and this one answer steers every later step. A session
            // without a stop flag cannot be cancelled.
            cancelled = s_.session_stop && s_.session_stop->load();
            if (cancelled) log::info(kDictationPipelineLog, "streaming session cancelled after stop; discarding its transcript");
        }
        std::optional<std::filesystem::path> kept;
        if (!audio_goes_on) {
            // The audio is dropped after a cancel, or when text arrived without an error. Partial
            // text followed by an error keeps it, and so does an empty result.
            auto keeping = keep_audio(cancelled || (!session_error && !typed.empty()));
            kept = co_await std::move(keeping);
        }
        if (session_error && s_.notify && !cancelled) {
            std::string notice = typed.empty()
                                     ? "Transcription error: " + *session_error
                                     : "Transcription failed — partial text may have been typed.\n" + *session_error;
            if (kept) notice += "\nAudio saved to " + kept->string() + "\nRetry with: parlox transcribe-recovery";
            ctx.notifier->notify(std::move(notice));
        }
        if (!typed.empty()) {
            // Counted from the start of run, so the time spent on the back end's finish and the
            // typing is included.
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            save_history_entry(s_.history, typed, s_.history_label, s_.session_language, secs, ctx.env);
        } else if (!session_error && !cancelled) {
            gate_outcome(gate, summary, samples);
        }
        {
            auto locking = s_.state->lock();
            auto st = co_await std::move(locking);
            // The lock was released in between, so the state is tested again; if something else
            // has already moved it on, neither the state, the tone nor the notice is touched.
            if (st->state == ActivityState::Transcribing) {
                log::debug(kDictationPipelineLog, "streaming pipeline transitioning daemon state back to idle");
                if (apply_activity_event(st->state, ActivityEvent::TranscriptionDone)) set_state(ctx.publisher, *st);
                if (!cancelled) {
                    if (s_.audio_feedback && ctx.play_tone) ctx.play_tone(FeedbackTone::Done, s_.audio_feedback_volume);
                    // A text that could not be typed was announced with where it went instead.
                    if (s_.notify && !s_.overlay && !typed.empty() && !*untyped_) {
                        ctx.notifier->notify("Done: " + notify::truncate_for_notice(typed, notify::kNoticeTextBytes));
                    }
                }
            }
        }
        // An error wins over partial text: the caller gets only the error, though the text has
        // been typed and recorded above.
        if (session_error) co_return std::unexpected(Error(*session_error));
        co_return SessionText{typed, false, !*untyped_};
    }

    // Why nothing was typed: a notice when the audio explains it.
    void gate_outcome(const silencegate::SilenceGate& gate, const silencegate::LevelSummary& summary,
                      std::uint64_t samples) {
        std::string notice;
        // The order matters: a clip that was too quiet is reported as such even if some speech was
        // found in it.
        if (auto quiet = silencegate::clip_level_verdict(gate)) {
            notice = streaming_gate_notice(silencegate::ClipVerdict::TooQuiet, *quiet);
        } else if (gate.heard_speech || summary.speech_dbfs) {
            // Speech was heard, so the audio does not explain the empty result and the user gets
            // no notice about it.
            log::info(kDictationPipelineLog, "nothing typed: the backend returned no text");
            return;
        } else {
            // No samples at all give Empty. With voice activity detection, a peak of -40 dBFS
            // gives WithoutSpeech and one of -90 gives Silent; without it, any clip that has
            // samples is Silent.
            const auto verdict = samples == 0 ? silencegate::ClipVerdict::Empty
                                 : gate.voice_activity && summary.peak_dbfs > kWithoutSpeechDbfs
                                     ? silencegate::ClipVerdict::WithoutSpeech
                                     : silencegate::ClipVerdict::Silent;
            notice = streaming_gate_notice(verdict, summary);
        }
        log::info(kDictationPipelineLog, "{}", notice);
        if (s_.notify && !s_.overlay) s_.ctx->notifier->notify(notice);
    }

    PipelineSettings s_;
    PipelineTimings t_;
    // Set by the text worker when some text could not be typed.
    std::shared_ptr<bool> untyped_ = std::make_shared<bool>(false);
};

}  // namespace

// A coroutine of its own, so that its frame holds the back end alive until the stream has ended.
runtime::Task<Status> streaming_backend_task(std::shared_ptr<const transcription::TranscriptionBackend> backend,
                                             runtime::Receiver<transcription::AudioChunk> audio,
                                             runtime::Sender<std::string> text, transcription::TranscribeOptions options) {
    auto stream = backend->transcribe_stream(std::move(audio), std::move(text), std::move(options));
    co_return co_await std::move(stream);
}

runtime::Task<SessionOutcome> dictation_pipeline(PipelineSettings settings, PipelineTimings timings) {
    // The session lives in this frame, which outlasts run; the member coroutines reach it through
    // this.
    Session session(std::move(settings), timings);
    auto run = session.run();
    co_return co_await std::move(run);
}

runtime::TaskHandle<SessionOutcome> StreamingDictationPipeline::start(PipelineSettings settings) {
    // Copied out first: the order in which call arguments are evaluated is not fixed, so settings
    // could already be moved from when its context is read.
    const runtime::Executor ex = settings.ctx->executor;
    return runtime::spawn_task(ex, "dictation pipeline", dictation_pipeline(std::move(settings), timings_));
}

}  // namespace parlox::daemon
