/*
 * Turns a command into a reply: makes its description, refuses it while a profile switch blocks
 * it, and otherwise lets std::visit pick the handler overload for its type. The env stays in the
 * coroutine frame while the handler runs.
 */
#include "daemon/dispatcher.hpp"

#include "daemon/commands/handlers.hpp"
#include "ipc/command_traits.hpp"
#include "log/log.hpp"

namespace parlox::daemon {

runtime::Task<ipc::Response> handle_command(ipc::Command command, SharedState state, SharedContext ctx) {
    // Made before the call, since function arguments have no fixed order and `command` could be
    // moved from first.
    std::string description = ipc::describe_command(command);
    return handle_command(std::move(command), std::move(state), std::move(ctx), std::move(description));
}

runtime::Task<ipc::Response> handle_command(ipc::Command command, SharedState state, SharedContext ctx,
                                            std::string description) {
    commands::CommandEnv env{std::move(state), std::move(ctx), std::move(description)};
    if (env.ctx->profile.profile_switching.load() && ipc::command_traits(command).blocked_during_profile_switch) {
        log::info("parloxd::dispatch", "{} refused: {}", env.description, kSwitchingProfile);
        co_return ipc::error_reply(std::string(kSwitchingProfile));
    }
    // No catch-all: a command without a handler does not compile.
    co_return co_await std::visit([&](const auto& c) { return commands::handle(c, env); }, command);
}

}  // namespace parlox::daemon
