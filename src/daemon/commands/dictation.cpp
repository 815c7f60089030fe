#include "daemon/commands/handlers.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"

namespace parlox::daemon::commands {
namespace {

constexpr const char* kTarget = "parloxd::dispatch";

// Stops the dictation session's capture and side tasks; the dictation
// subsystem fills this in. No session can run before it exists.
void teardown_dictation_session(DaemonState&) {}

}  // namespace

Reply handle(const ipc::cmd::Toggle&, const CommandEnv& env) { co_return refuse_not_built(env, "dictation"); }

Reply handle(const ipc::cmd::Cancel&, const CommandEnv& env) {
    const DaemonContext& ctx = *env.ctx;
    auto state = co_await env.state->lock();
    // Queued spoken agent messages are dropped here once agents exist.
    bool stopped_read_aloud = false;
    if (auto handle = std::move(state->read_aloud)) {
        state->read_aloud = nullptr;
        handle->stop.store(true);
        stopped_read_aloud = true;
        log::info(kTarget, "cancel: stopped TTS playback");
    }
    auto moved = apply_activity_event(state->state, ActivityEvent::Cancel);
    const bool show_notice = ctx.notify && !ctx.overlay_enabled;
    if (moved) {
        teardown_dictation_session(*state);
        if (ctx.overlay_level) ctx.overlay_level->send(0.0f);
        log::info(kTarget, "cancelled recording");
        if (show_notice) ctx.notifier->notify("Dictation cancelled");
        co_return ipc::ok_reply(state->state);
    }
    if (state->state == ActivityState::Transcribing && state->stream_stop) {
        auto stop = std::move(state->stream_stop);
        state->stream_stop = nullptr;
        stop->store(true);
        log::info(kTarget, "cancelled streaming session after stop; discarding untyped text");
        if (show_notice) ctx.notifier->notify("Dictation cancelled");
        co_return ipc::ok_reply(state->state);
    }
    if (stopped_read_aloud) co_return ipc::ok_reply(state->state);
    co_return ipc::error_reply(moved.error().message());
}

}  // namespace parlox::daemon::commands
