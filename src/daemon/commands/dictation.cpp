/*
 * Hands the toggle and cancel requests to the dictation session code and returns its reply
 * unchanged; only the toggle passes a language along.
 */
#include "daemon/commands/handlers.hpp"
#include "daemon/dictation/session.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::Toggle& c, const CommandEnv& env) {
    auto toggling = toggle_dictation(env.ctx, env.state, c.language);
    co_return co_await std::move(toggling);
}

Reply handle(const ipc::cmd::Cancel&, const CommandEnv& env) {
    auto cancelling = cancel_dictation(env.ctx, env.state);
    co_return co_await std::move(cancelling);
}

}  // namespace parlox::daemon::commands
