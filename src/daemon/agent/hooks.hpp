#pragma once

// Hook events of agent programs (forwarded by `parlox agent-hook` as
// `agent-event`): routed to the running turn that owns the session, kept for
// a moment while no session claims them, or answered as the work an idle
// session did on its own. Routing never waits: only the driver's reaction to
// an idle session's event may.

#include <string>

#include "agent/driver.hpp"
#include "daemon/agent/context.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/json_reader.hpp"

namespace parlox::daemon {

runtime::Task<void> handle_agent_event(SharedAgents agents, json::Value payload);

// Hands the kept events of `session` that arrived at or after `start` to the
// turn, drops the older ones, and keeps the others; state locked by the caller.
void deliver_early_hook_events(AgentContext& agents, AgentState& state, const config::ResolvedAgent& agent,
                               const agent::AgentSession& session, const runtime::Sender<agent::HookMessage>& hooks,
                               SteadyInstant start);

// A reply the agent's session gave on its own; said unless it repeats the
// reply its last turn already said.
runtime::Task<void> handle_session_reply(SharedAgents agents, AgentContext::Agent agent, std::string reply);

}  // namespace parlox::daemon
