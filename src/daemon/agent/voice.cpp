/*
 * Turns a press of an agent into a spoken instruction and hands its text over. press_agent reads
 * the agent's state, then the dictation state, and stops the running recording, refuses, or opens
 * a new one; voice_turn_task then collects the samples, has them transcribed and passes the text
 * to hand_over, which starts the agent's turn. Press and task meet in DaemonState, where
 * pending_agent_turn names the agent being recorded. Agent state and dictation state have separate
 * locks, taken here one after the other and not nested.
 */
#include "daemon/agent/voice.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "agent/spoken.hpp"
#include "daemon/agent/command.hpp"
#include "daemon/agent/turns.hpp"
#include "daemon/command_mode.hpp"
#include "daemon/dictation/friendly_error.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "daemon/speak.hpp"
#include "daemon/state_publisher.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

constexpr std::string_view kAgentVoiceLog = "parloxd::agent";
constexpr std::chrono::milliseconds kVoiceNoticeTime{2'000};

std::string label_of(std::string_view name) { return "agent '" + std::string(name) + "'"; }

// Takes the handle by value, so the coroutine owns it until the stop has finished; `pool` is only
// a reference and must outlive the task.
runtime::Task<void> stop_capture(audio::CaptureHandle capture, runtime::BlockingPool& pool) {
    auto stopping = capture.stop(pool);
    (void)co_await std::move(stopping);
}

// What the press found under the dictation lock.
struct PressFound {
    std::optional<ipc::Response> reply;  // the press ends here
    bool stopped_reply = false;          // it stopped an agent's reply
};

runtime::Task<PressFound> look_at_dictation(const SharedContext& ctx, const SharedState& state,
                                            const std::string& name, bool may_go_on) {
    AgentContext& agents = *ctx->agents;
    PressFound found;
    // Taken out under the lock but stopped after its release, so a slow stop does not hold up
    // others that need the state.
    std::optional<audio::CaptureHandle> capture;
    {
        auto locked = co_await state->lock();
        DaemonState& st = *locked;
        switch (st.state) {
        case ActivityState::Recording:
            // The recording is this agent's only while the pending turn names it. A plain
            // dictation or another agent's recording is refused and goes on untouched.
            if (!st.pending_agent_turn || st.pending_agent_turn->name != name) {
                found.reply = ipc::error_reply(
                    "busy: another recording is active. Finish or cancel it first (parlox cancel)");
                co_return found;
            }
            // The voice turn sees its audio end and goes on by itself.
            capture = std::exchange(st.capture, std::nullopt);
            log::info(kAgentVoiceLog, "agent '{}': manual stop", name);
            // The state is still Recording here; it moves on once the voice turn has collected its
            // audio. Another press before that finds no capture left, gets the same reply and
            // spawns nothing.
            found.reply = ipc::ok_reply(ActivityState::Recording);
            break;
        case ActivityState::Transcribing:
            found.reply = ipc::error_reply("busy: still transcribing, try again in a moment");
            co_return found;
        case ActivityState::Synthesizing:
        case ActivityState::Speaking:
            // A press that may record clears away any playback. One that will be refused stops
            // only this agent's own speech and leaves the rest playing.
            if (may_go_on || is_agent_speaking(agents, name))
                found.stopped_reply = stop_read_aloud(st, *ctx, label_of(name));
            break;
        case ActivityState::Idle: break;
        }
    }
    if (capture && !agents.tasks().spawn("agent capture stop", stop_capture(std::move(*capture), ctx->blocking))) {
        // The daemon is stopping: the dropped handle stops the capture.
    }
    co_return found;
}

// The recording's end under the lock: the turn's record, recording →
// transcribing published with the agent's label. Empty when it was discarded.
runtime::Task<std::optional<std::vector<std::int16_t>>> recorded_instruction(const SharedContext& ctx,
                                                                             const SharedState& state,
                                                                             const std::string& name,
                                                                             runtime::Receiver<audio::AudioChunk> audio,
                                                                             bool& fresh_session) {
    auto collecting =
        collect_voice_session(label_of(name), ctx, state, std::move(audio), [&](DaemonState& st) {
            // False when the pending turn is gone or names another agent: this task must not claim
            // a recording that is no longer its own.
            if (!st.pending_agent_turn || st.pending_agent_turn->name != name) return false;
            // Has to be read before the reset below, since voice_turn_task learns of the new
            // session only through this reference.
            fresh_session = st.pending_agent_turn->fresh_session;
            st.pending_agent_turn.reset();
            st.recording_agent.reset();
            st.recording_started.reset();
            st.transcribing_agent = name;
            return true;
        });
    std::optional<std::vector<std::int16_t>> samples = co_await std::move(collecting);
    auto locked = co_await state->lock();
    DaemonState& st = *locked;
    if (samples) {
        set_state(ctx->publisher, st);
    } else if (st.state != ActivityState::Recording) {
        // Skipped while the state is Recording: after a discard that can be a newer recording,
        // whose label must stay.
        st.recording_agent.reset();
    }
    co_return samples;
}

// A failed transcription: logged, shown and said.
void report_transcription_failure(const DaemonContext& ctx, AgentContext& agents, const std::string& name,
                                  const Error& error) {
    log::error(kAgentVoiceLog, "agent '{}': transcription failed: {}", name, error.full_text());
    const std::string text = "Agent '" + name + "': transcription failed: " + friendly_transcription_error(error);
    if (ctx.notify && ctx.notifier) ctx.notifier->notify(text, kVoiceNoticeTime);
    agents.notices().push_plain_notice(name, failure_notice_text(agents, name, text));
}

// Steps 7 to 9: the text handed to the agent, or refused aloud.
runtime::Task<void> hand_over(SharedAgents agents, AgentContext::Agent agent, std::string said, bool fresh_session) {
    const std::string& name = agent->name;
    const std::string prompt(utf8::trim(said));
    AgentNotices& notices = agents->notices();
    // Trimming comes first, so a transcript of spaces alone counts as empty. The check also
    // precedes the reset: a press for a new session in which nothing was said leaves the old
    // session in place.
    if (prompt.empty()) {
        log::info(kAgentVoiceLog, "agent '{}': nothing to send", name);
        notices.push_plain_notice(name, "I didn't catch that.");
        co_return;
    }
    if (fresh_session) {
        auto resetting = reset_session(agents, agent);
        if (std::optional<std::string> refused = co_await std::move(resetting)) {
            // The refusal's own text is not used; the agent's state is read again to choose the
            // notice. A turn that waits for the user gets the one with its text, anything else the
            // busy one, even if the turn has ended in between.
            WaitingAnswer answer;
            {
                auto locked = co_await agents->state().lock();
                answer = waiting_answer(*locked, name, true);
            }
            if (answer.kind == WaitingAnswer::Kind::Waiting) {
                (void)notices.refuse_fresh_session(name, answer.text, prompt, true);
            } else {
                (void)notices.refuse_busy(name, false, prompt);
            }
            co_return;
        }
    }
    // `prompt` is const, so start_turn receives a copy and the refusal below can still use the
    // text.
    auto starting = start_turn(agents, agent, prompt);
    const TurnStart started = co_await std::move(starting);
    if (started != TurnStart::Started) (void)notices.refuse_busy(name, started == TurnStart::BusyInBackground, prompt);
}

}  // namespace

std::string failure_notice_text(const AgentContext& agents, std::string_view agent, std::string_view text) {
    std::string spoken = agent::failure_spoken_text(text);
    if (agents.agents().size() > 1) return std::string(agent) + ": " + spoken;
    return spoken;
}

runtime::Task<ipc::Response> press_agent(SharedContext ctx, SharedState state, AgentContext::Agent agent,
                                         bool fresh_session) {
    const SharedAgents agents = ctx->agents;
    const std::string& name = agent->name;
    // Counted as a turn from here: a profile switch or `info` meanwhile sees it.
    AgentContext::TurnStarting starting = agents->mark_turn_starting();
    // No agent reply starts while the press decides and its recording opens
    // the microphone: a queued one would take the read-aloud that the press
    // stops, and the recording would find the daemon busy.
    const SpeechHold hold(ctx->speech_hold);
    // Read before the dictation state, because it decides how much playback look_at_dictation may
    // stop. The lock is released again at once, so the agent can become busy while the user
    // speaks; start_turn checks that anew at the hand-over.
    WaitingAnswer answer;
    {
        auto locked = co_await agents->state().lock();
        answer = waiting_answer(*locked, name, fresh_session);
    }
    auto looking = look_at_dictation(ctx, state, name, answer.kind == WaitingAnswer::Kind::None);
    const PressFound found = co_await std::move(looking);
    // Comes before the agent's answer is considered: a press that ends this agent's recording has
    // to work whatever the agent itself is doing.
    if (found.reply) co_return *found.reply;

    switch (answer.kind) {
    case WaitingAnswer::Kind::None: {
        if (auto refused = recording_busy_refusal(*ctx, {label_of(name), "Agent '" + name + "'"})) co_return ipc::error_reply(std::move(*refused));
        auto recording = start_voice_turn(ctx, state, agent, fresh_session, std::move(starting));
        co_return co_await std::move(recording);
    }
    case WaitingAnswer::Kind::Running: {
        std::string text;
        // A press that has just silenced the agent should not make it speak again, so busy_refusal
        // only words the reply, while refuse_busy queues a notice too.
        if (found.stopped_reply) {
            log::info(kAgentVoiceLog, "agent '{}': the press stopped its playback; no notice is queued for the refusal", name);
            text = agents->notices().busy_refusal(name, false, std::nullopt);
        } else {
            text = agents->notices().refuse_busy(name, false, std::nullopt);
        }
        // Replaces only the reply to the command; a notice queued above keeps its own wording.
        if (fresh_session) text = "Still working on the last one. Stop it first: parlox agent " + name + " --stop";
        co_return ipc::error_reply(std::move(text));
    }
    case WaitingAnswer::Kind::Waiting:
        co_return ipc::error_reply(
            agents->notices().refuse_fresh_session(name, answer.text, std::nullopt, !found.stopped_reply));
    }
    // Each Kind returns in its case above, so only a value outside the enum gets here.
    co_return ipc::error_reply("unknown press answer");
}

runtime::Task<ipc::Response> start_voice_turn(SharedContext ctx, SharedState state, AgentContext::Agent agent,
                                              bool fresh_session, AgentContext::TurnStarting starting) {
    const std::string& name = agent->name;
    {
        // The state is checked again because the lock was free since look_at_dictation: another
        // recording may have begun meanwhile.
        auto locked = co_await state->lock();
        DaemonState& st = *locked;
        switch (st.state) {
        case ActivityState::Synthesizing:
        case ActivityState::Speaking:
            (void)interrupt_read_aloud(st, *ctx);
            log::info(kAgentVoiceLog, "agent '{}': barge-in, playback stopped", name);
            break;
        case ActivityState::Recording:
        case ActivityState::Transcribing:
            co_return ipc::error_reply("busy: the daemon is " + std::string(ipc::wire_name(st.state)));
        case ActivityState::Idle: break;
        }
    }
    auto failure = [ctx](const Error& error) { return capture_failure_reply(ctx, error, kAgentVoiceLog); };
    // Marks the recording as this agent's, which later presses and recorded_instruction compare
    // with. It captures by reference, so it may run only while this coroutine waits for the
    // recording to open.
    auto store = [&](DaemonState& st) {
        st.pending_agent_turn = PendingAgentTurn{name, fresh_session};
        st.recording_agent = name;
        set_state(ctx->publisher, st);
    };
    auto opening = start_voice_recording(ctx, state, failure, store);
    auto audio = co_await std::move(opening);
    if (!audio) co_return std::move(audio.error());
    log::info(kAgentVoiceLog, "agent '{}': recording a voice turn{}", name, fresh_session ? " in a new session" : "");

    std::optional<std::string> notice;
    // agent_overlay_task keeps this flag: while the overlay is on screen it takes the place of the
    // toast.
    if (ctx->notify && !ctx->agent_overlay_on_screen.load()) {
        notice = fresh_session ? "Speak to '" + name + "' in a new session... (press again to stop)"
                               : "Speak to '" + name + "'... (press again to stop)";
    }
    if (notice && ctx->notifier) ctx->notifier->notify(std::move(*notice), kVoiceNoticeTime);
    co_return launch_voice_session(*ctx, ctx->agents->tasks(), std::nullopt, "agent voice turn",
                                   voice_turn_task(ctx, state, agent, std::move(*audio), std::move(starting)));
}

runtime::Task<void> voice_turn_task(SharedContext ctx, SharedState state, AgentContext::Agent agent,
                                    runtime::Receiver<audio::AudioChunk> audio, AgentContext::TurnStarting starting) {
    const SharedAgents agents = ctx->agents;
    const std::string name = agent->name;
    // Set by recorded_instruction when it claims the recording; it stays false if the recording is
    // discarded, where it is not used.
    bool fresh_session = false;
    auto recording = recorded_instruction(ctx, state, name, std::move(audio), fresh_session);
    std::optional<std::vector<std::int16_t>> samples = co_await std::move(recording);
    if (!samples) {
        log::info(kAgentVoiceLog, "agent '{}': voice turn cancelled, recording discarded", name);
        co_return;
    }
    feedback_tone(*ctx, FeedbackTone::Stop);
    const TranscriptRequest request = TranscriptRequest::agent(name);
    auto processing = process_transcript(*samples, ctx, ctx->config.general.language, request, ctx->env);
    Result<std::string> said = co_await std::move(processing);
    // Awaited before the result is checked, so that a failed transcription ends the voice session
    // too, and before anything is said or handed over.
    co_await finish_voice_session(ctx, state);
    if (!said) {
        report_transcription_failure(*ctx, *agents, name, said.error());
        co_return;
    }
    auto handing = hand_over(agents, agent, std::move(*said), fresh_session);
    co_await std::move(handing);
    // Held until hand_over is done: by then the turn is the agent's running one or has been
    // refused, so a profile switch sees no gap between the two.
    starting.release();
}

}  // namespace parlox::daemon
