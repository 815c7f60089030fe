/*
 * Answers three language-model commands by awaiting the daemon's own handler for each and
 * returning its reply unchanged.
 */
#include "daemon/command_mode.hpp"
#include "daemon/commands/handlers.hpp"
#include "daemon/llm_commands.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::CommandMode&, const CommandEnv& env) {
    // Named local, moved into the await: g++ 12 destroys temporaries inside a co_await expression
    // twice.
    auto handling = handle_command_mode(env.ctx, env.state);
    co_return co_await std::move(handling);
}

Reply handle(const ipc::cmd::LlmCommand& c, const CommandEnv& env) {
    auto handling = handle_llm_command(env.ctx, env.state, c.name);
    co_return co_await std::move(handling);
}

Reply handle(const ipc::cmd::SetLlmInstruction& c, const CommandEnv& env) {
    auto handling = handle_set_llm_instruction(env.ctx, env.state, c.name);
    co_return co_await std::move(handling);
}

}  // namespace parlox::daemon::commands
