#include "daemon/commands/handlers.hpp"
#include "daemon/commands/status.hpp"
#include "log/log.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::Agent&, const CommandEnv& env) { co_return refuse_not_built(env, "agent mode"); }

Reply handle(const ipc::cmd::AgentEvent&, const CommandEnv& env) {
    if (env.ctx->config.agents.empty()) {
        log::debug("parloxd::dispatch", "agent-event ignored: no agents configured");
        co_return co_await status_reply(*env.state);
    }
    co_return refuse_not_built(env, "agent mode");
}

}  // namespace parlox::daemon::commands
