/*
 * Awaits the recording handler with the whole command, not just one field of it, and returns its
 * reply unchanged.
 */
#include "daemon/commands/handlers.hpp"
#include "daemon/recording/recording_command.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::Recording& command, const CommandEnv& env) {
    auto handling = handle_recording_command(env.state, env.ctx, command);
    auto reply = co_await std::move(handling);
    co_return reply;
}

}  // namespace parlox::daemon::commands
