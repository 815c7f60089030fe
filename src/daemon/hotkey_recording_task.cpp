/*
 * Sends a recording command straight to its handler, without the dispatcher's profile-switch
 * check, which the hotkey loop has made by then. The spawned task owns its command, context,
 * handler and notice function, so the loop that started it can go on.
 */
#include "daemon/hotkey_recording_task.hpp"

#include "daemon/commands/handlers.hpp"

namespace parlox::daemon {
namespace {

// Parameters are taken by value: they live in this coroutine's frame for as long as the handler is
// awaited.
runtime::Task<ipc::Response> dispatch_recording(ipc::cmd::Recording command, commands::CommandEnv env) {
    co_return co_await commands::handle(command, env);
}

}  // namespace

RecordingHandler dispatcher_recording_handler(SharedState state) {
    return [state = std::move(state)](ipc::cmd::Recording command, SharedContext ctx) {
        std::string description = ipc::describe_command(command);
        return dispatch_recording(std::move(command), commands::CommandEnv{state, std::move(ctx), std::move(description)});
    };
}

runtime::Task<void> hotkey_recording_task(ipc::cmd::Recording command, SharedContext ctx, RecordingHandler handler,
                                          NoticeFn notice) {
    // Read before the await, so a change during a long recording does not affect this command's
    // notice.
    const bool notify = ctx->notify;
    auto handled = handler(std::move(command), ctx);
    const ipc::Response reply = co_await std::move(handled);
    const auto* error = std::get_if<ipc::reply::Error>(&reply);
    // The audio is kept for a retry; the recording's own status says so.
    if (error && notify && !error->message.starts_with("recording stopped but not transcribed")) {
        notice("Recording: " + error->message);
    }
}

void spawn_hotkey_recording_task(runtime::TaskGroup& tasks, ipc::cmd::Recording command, SharedContext ctx,
                                 RecordingHandler handler, NoticeFn notice) {
    tasks.spawn("hotkey recording command",
                hotkey_recording_task(std::move(command), std::move(ctx), std::move(handler), std::move(notice)));
}

}  // namespace parlox::daemon
