/*
 * Says the queued agent notices one after another. The task sleeps while the queue is empty, waits
 * until the daemon is idle and nothing holds speech, then takes one notice, speaks it and keeps
 * the playing slot set until the sound has ended. A busy daemon sends the notice back to the
 * queue; a missing back end or an error reply drops it. Other code reaches the task through the
 * wake channel, whose receiver is taken when the task is started.
 */
#include "daemon/agent/speech.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/agent/context.hpp"
#include "daemon/speak.hpp"
#include "log/log.hpp"
#include "runtime/pair.hpp"

namespace parlox::daemon {
namespace {

constexpr std::string_view kAgentSpeechLog = "parloxd::agent";

// Hold conditions other than a busy daemon: a hold on agent speech, a meeting
// recording, a profile switch.
bool held_by_others(const DaemonContext& ctx) {
    // The last two are plain flags without a watch: a waiting task learns that one has cleared
    // only through a wake-up, or through a change of the activity or the hold count.
    return ctx.speech_hold.get() > 0 || ctx.meeting_recording.load() || ctx.profile.profile_switching.load();
}

bool is_reading(ActivityState s) { return s == ActivityState::Synthesizing || s == ActivityState::Speaking; }

// Drops what was received: the caller needs to know only that the receive ended, not whether it
// brought a wake-up or found the channel closed.
runtime::Task<void> wake_recv(runtime::Receiver<std::monostate>& wake) {
    auto receiving = wake.recv();
    (void)co_await std::move(receiving);
}

// A closed hold watch only stops that source: the wake-up alone remains.
runtime::Task<void> holds_or_wake(runtime::Watch<std::uint32_t>::Receiver& holds,
                                  runtime::Receiver<std::monostate>& wake) {
    if (holds.is_closed()) {
        auto waking = wake_recv(wake);
        co_await std::move(waking);
        co_return;
    }
    auto either = runtime::first_of(holds.changed(), wake_recv(wake));
    (void)co_await std::move(either);
}

}  // namespace

// Races the activity against the holds and the wake-up together. True means only that something
// happened, not that the sound is free, so the caller must go back and test every condition again.
runtime::Task<bool> wait_for_release(runtime::Watch<ActivityState>::Receiver& activity,
                                     runtime::Watch<std::uint32_t>::Receiver& holds,
                                     runtime::Receiver<std::monostate>& wake) {
    if (activity.is_closed()) co_return false;
    // None has priority: whichever ends first, the task looks at everything again.
    auto racing = runtime::first_of(activity.changed(), holds_or_wake(holds, wake));
    (void)co_await std::move(racing);
    co_return !activity.is_closed();
}

runtime::Task<void> agent_speech_task(AgentSpeechSetup setup, runtime::Receiver<std::monostate> wake,
                                      runtime::Watch<ActivityState>::Receiver activity) {
    // A reference into the coroutine's own parameter, so it holds across every co_await below.
    const SharedContext& ctx = setup.ctx;
    AgentNotices& notices = ctx->agents->notices();
    runtime::Watch<std::uint32_t>::Receiver holds = ctx->speech_hold.subscribe();
    // The default back end is built anew for each notice. Its lambda keeps its own share of the
    // context.
    const TtsFactory backend_for = setup.backend ? setup.backend : TtsFactory([ctx] {
        return require_tts_backend(ctx->config, ctx->read_aloud->env().tts);
    });
    for (;;) {
        // A wake-up is only a hint: the queue is looked at again after it, so a surplus one costs
        // one more pass. A closed wake channel ends the task.
        if (!notices.has_queued_notices()) {
            auto woken = wake.recv();
            if (!(co_await std::move(woken))) co_return;
            continue;
        }
        // Both watches are marked as seen before the hold conditions are read. A change that comes
        // after this point then ends the wait below at once; marking them after the test could
        // swallow it.
        const ActivityState now = activity.get_and_update();
        (void)holds.get_and_update();
        const bool held = held_by_others(*ctx);
        if (held || now != ActivityState::Idle) {
            if (held) log::debug(kAgentSpeechLog, "agents: a recording or a command or read-aloud press holds replies");
            auto waiting = wait_for_release(activity, holds, wake);
            if (!(co_await std::move(waiting))) co_return;
            continue;
        }
        // Entries in the queue do not ensure that one is handed out here, so an empty result
        // starts the loop over.
        std::optional<Notice> notice = notices.next_notice();
        if (!notice) {
            notices.publish_speaking_agents();
            continue;
        }
        // Set before the back end is built and the speech starts: RecordingHold cuts only when
        // this slot is filled, so a recording that begins during the preparation still finds the
        // notice.
        notices.set_playing(*notice);
        auto backend = backend_for();
        if (!backend) {
            // Nothing can say it: the notice is lost rather than retried for ever.
            log::warn(kAgentSpeechLog, "agent '{}': cannot speak the reply: {}", notice->agent, backend.error().text());
            notices.set_playing(std::nullopt);
            continue;
        }
        log::debug(kAgentSpeechLog, "agent '{}': speaking {} chars", notice->agent, notice->text.size());
        auto speaking = handle_speak(setup.state, ctx, std::move(*backend), notice->text, ReadAloudSource::Agent);
        SpeakOutcome outcome = co_await std::move(speaking);
        // Something else took the sound between the test above and this call. The notice goes back
        // before the slot is emptied, and the task waits for a change, since trying again at once
        // would only spin.
        if (std::holds_alternative<SpeakBusy>(outcome)) {
            notices.requeue_notice(std::move(*notice));
            notices.set_playing(std::nullopt);
            auto waiting = wait_for_release(activity, holds, wake);
            if (!(co_await std::move(waiting))) co_return;
            continue;
        }
        const auto& reply = std::get<ipc::Response>(outcome);
        if (const auto* error = std::get_if<ipc::reply::Error>(&reply)) {
            notices.set_playing(std::nullopt);
            log::warn(kAgentSpeechLog, "agent '{}': reply not spoken: {}", notice->agent, error->message);
            continue;
        }
        // The playback goes on after the reply: the slot stays set until it ends.
        while (is_reading(activity.get_and_update()) && !activity.is_closed()) {
            auto changing = activity.changed();
            co_await std::move(changing);
        }
        // Also reached when a recording cut the playback. cut_reply_for_recording has then
        // requeued the reply itself, so nothing is put back here.
        notices.set_playing(std::nullopt);
        if (activity.is_closed()) co_return;
    }
}

void start_agent_speech(SharedState state, const SharedContext& ctx, TtsFactory backend) {
    if (!ctx->agents || ctx->agents->agents().empty()) return;
    // The receiver is handed out once, which is what keeps a second call from starting a second
    // consumer.
    auto wake = ctx->agents->notices().take_wake();
    if (!wake) return;
    auto activity = ctx->publisher.activity.subscribe();
    (void)ctx->agents->tasks().spawn(
        "agent speech", agent_speech_task(AgentSpeechSetup{std::move(state), ctx, std::move(backend)},
                                          std::move(*wake), std::move(activity)));
}

void wake_agent_speech(const DaemonContext& ctx) {
    if (ctx.agents) ctx.agents->notices().wake();
}

}  // namespace parlox::daemon
