/*
 * Runs a transcribe-recovery command with dependencies built from the context's environment
 * lookup.
 */
#include "daemon/commands/handlers.hpp"

#include "daemon/transcribe_recovery.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::TranscribeRecovery& c, const CommandEnv& env) {
    RecoveryDeps deps;
    deps.env = env.ctx->env;
    deps.copy = system_copy_to_clipboard(env.ctx->env);
    // The clean-up carries a lookup of its own, set to the same one.
    deps.cleanup.env = env.ctx->env;
    auto work = transcribe_recovery(c, env.state, env.ctx, std::move(deps));
    co_return co_await std::move(work);
}

}  // namespace parlox::daemon::commands
