/*
 * Answers the two queries about the daemon's activity. Status may wait for the state lock, so its
 * answer is the locked state itself; info takes the lock only if it is free and otherwise reads
 * the published activity. Info then adds the agent turn and the recorder to a base record in which
 * both flags start as false.
 */
#include "daemon/commands/status.hpp"

#include "daemon/agent/context.hpp"
#include "daemon/commands/handlers.hpp"

#include "daemon/recording/recorder.hpp"
#include "daemon/recording/recording_command.hpp"
#include "ipc/features.hpp"
#include "parlox/version.hpp"
#include "transcription/whisper_engine.hpp"

namespace parlox::daemon::commands {

namespace {

ipc::RecordingPhase recording_phase(const DaemonContext& ctx) { return locked_recording_status(ctx).phase; }
bool recorder_busy(const DaemonContext& ctx) { return ctx.recorder && ctx.recorder->busy(); }

}  // namespace

ipc::DaemonInfo build_daemon_info(ActivityState activity, const DaemonContext& ctx) {
    ipc::DaemonInfo info;
    info.version = kVersion;
    info.state = activity;
    info.recording = recording_phase(ctx);
    info.profile = ctx.profile.active();
    info.profile_error = ctx.profile.profile_error();
    info.backend = ctx.config.general.backend;
    info.features = ipc::compiled_features(transcription::whisper_built_in());
    info.started_at = ctx.started_at;
    info.busy = false;
    info.agent_turn = false;
    return info;
}

runtime::Task<ipc::Response> status_reply(StateLock& state) {
    // A free lock is taken without the machinery of a wait: status is what
    // clients poll.
    if (auto free = state.try_lock()) co_return ipc::ok_reply((*free)->state);
    // Reached only when the lock was held: the reply gives the activity found once the holder lets
    // go, not the one on arrival.
    auto locked = co_await state.lock();
    co_return ipc::ok_reply(locked->state);
}

ipc::Response info_reply(StateLock& state, const DaemonContext& ctx) {
    ActivityState activity;
    bool lock_held_elsewhere = false;
    // The lock is given up at the end of this if/else, before the agents and the recorder are
    // asked.
    if (auto locked = state.try_lock()) {
        activity = (*locked)->state;
    } else {
        activity = current_state(ctx.publisher);
        lock_held_elsewhere = true;
    }
    const AgentTurnStatus turn = agent_turn_status(ctx.agents.get());
    const bool recorder = recorder_busy(ctx);
    ipc::DaemonInfo info = build_daemon_info(activity, ctx);
    // A running agent turn alone does not count as busy: with the lock free and the recorder idle,
    // Running gives busy false and agent_turn true, Locked the reverse.
    info.busy = lock_held_elsewhere || turn == AgentTurnStatus::Locked || recorder;
    info.agent_turn = turn == AgentTurnStatus::Running;
    return ipc::reply::Info{std::move(info)};
}

// The dispatcher holds `env` until the reply is there.
Reply handle(const ipc::cmd::Status&, const CommandEnv& env) { return status_reply(*env.state); }

Reply handle(const ipc::cmd::Info&, const CommandEnv& env) { co_return info_reply(*env.state, *env.ctx); }

}  // namespace parlox::daemon::commands
