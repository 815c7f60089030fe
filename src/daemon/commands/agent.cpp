#include "daemon/agent/command.hpp"
#include "daemon/agent/context.hpp"
#include "daemon/agent/hooks.hpp"
#include "daemon/commands/handlers.hpp"
#include "daemon/commands/status.hpp"
#include "log/log.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::Agent& command, const CommandEnv& env) {
    // An empty listing answers even while no agent is configured.
    if (!env.ctx->agents) {
        if (command.action == ipc::AgentAction::List) co_return ipc::reply::Agents{};
        co_return ipc::error_reply(
            "no agents are configured: add an [[agents]] entry to config.toml (see docs/agents.md)");
    }
    auto handling = handle_agent_command(env.ctx, env.state, command);
    co_return co_await std::move(handling);
}

// Always ok: the hook program only needs its delivery to succeed.
Reply handle(const ipc::cmd::AgentEvent& event, const CommandEnv& env) {
    if (!env.ctx->agents || env.ctx->agents->agents().empty()) {
        log::debug("parloxd::dispatch", "agent-event ignored: no agents configured");
        co_return co_await status_reply(*env.state);
    }
    auto routing = handle_agent_event(env.ctx->agents, event.payload);
    co_await std::move(routing);
    co_return co_await status_reply(*env.state);
}

}  // namespace parlox::daemon::commands
