/*
 * Hands a profile switch to the context's switcher and logs a refusal before passing the reply on.
 */
#include "daemon/commands/handlers.hpp"
#include "daemon/profile_switch.hpp"
#include "log/log.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::SwitchProfile& c, const CommandEnv& env) {
    ipc::Response reply = co_await env.ctx->profile_switch->handle(env.state, env.ctx, c.name);
    // Replies other than an error pass through unlogged.
    if (const auto* refused = std::get_if<ipc::reply::Error>(&reply)) {
        log::info("parloxd::dispatch", "profile switch refused: {}", refused->message);
    }
    co_return reply;
}

}  // namespace parlox::daemon::commands
