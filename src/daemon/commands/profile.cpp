#include "daemon/commands/handlers.hpp"
#include "daemon/profile_switch.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::SwitchProfile& c, const CommandEnv& env) {
    co_return co_await env.ctx->profile_switch->handle(env.state, env.ctx, c.name);
}

}  // namespace parlox::daemon::commands
