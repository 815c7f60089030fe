/*
 * Silences an agent that is talking when a recording starts. The constructor first takes the
 * speech hold, so no further notice begins, then cuts the one being said under the session lock.
 * If that lock is busy, a spawned task waits for it and cuts later. Both ways end in
 * cut_reply_for_recording, which puts a cut reply back in the queue and lets an interim go.
 */
#include "daemon/agent/recording_hold.hpp"

#include "daemon/agent/context.hpp"
#include "log/log.hpp"

namespace parlox::daemon {
namespace {

constexpr std::string_view kAgentRecordingHoldLog = "parloxd::agent";

// Asked again once the lock is won: the recording may have ended or been given up during the wait,
// and then nothing should be cut.
bool recording_still_wants_quiet(const DaemonContext& ctx) {
    return ctx.speech_hold.get() > 0 || ctx.meeting_recording.load() || ctx.profile.profile_switching.load();
}

runtime::Task<void> cut_once_free(SharedContext ctx, std::shared_ptr<StateLock> lock) {
    auto locked = co_await lock->lock();
    if (recording_still_wants_quiet(*ctx)) cut_reply_for_recording(*locked, *ctx);
}

}  // namespace

RecordingHold::RecordingHold(const SharedContext& ctx) : hold_(ctx->speech_hold) {
    AgentContext* agents = ctx->agents.get();
    if (!agents || !agents->notices().playing()) return;
    std::shared_ptr<StateLock> lock = agents->session_lock();
    if (!lock) return;
    if (auto locked = lock->try_lock()) {
        cut_reply_for_recording(**locked, *ctx);
        return;
    }
    log::debug(kAgentRecordingHoldLog, "recording: the dictation lock is busy; an agent reply is stopped once it is free");
    (void)agents->tasks().spawn("agent reply cut", cut_once_free(ctx, std::move(lock)));
}

void cut_reply_for_recording(DaemonState& state, const DaemonContext& ctx) {
    AgentNotices* notices = ctx.agents ? &ctx.agents->notices() : nullptr;
    // Read before the stop, because the speech task empties the playing slot as soon as the
    // playback ends.
    std::optional<Notice> playing = notices ? notices->playing() : std::nullopt;
    const bool stopped = stop_read_aloud(state, ctx, "recording");
    if (!stopped || !playing) return;
    // An expiry time is what tells an interim from a reply here.
    if (playing->expires_at) {
        log::info(kAgentRecordingHoldLog, "agent '{}': the recording cut off an interim; it is not said again", playing->agent);
        return;
    }
    log::info(kAgentRecordingHoldLog, "agent '{}': the reply plays again after the recording", playing->agent);
    notices->requeue_notice(std::move(*playing));
}

}  // namespace parlox::daemon
