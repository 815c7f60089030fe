#pragma once
// The `agent` command: the listing, a typed instruction, forgetting a
// session and stopping a turn. A refusal is an `error` reply written for the
// user; nothing here fails otherwise.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/driver.hpp"
#include "daemon/agent/context.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// Every action of the `agent` command; a press reaches the dictation state.
// The context holds the agents.
runtime::Task<ipc::Response> handle_agent_command(SharedContext ctx, SharedState state, ipc::cmd::Agent command);

// The checks every action but the listing makes first: the agent, or the refusal.
std::expected<AgentContext::Agent, std::string> agent_for_command(const AgentContext& agents,
                                                                  const std::optional<std::string>& name);

// An `agents` reply with that one agent's status.
runtime::Task<ipc::Response> agent_status_reply(SharedAgents agents, AgentContext::Agent agent);

// Forgets the agent's session; the refusal while a turn runs.
runtime::Task<std::optional<std::string>> reset_session(SharedAgents agents, AgentContext::Agent agent);

using SessionPair = std::pair<AgentContext::Agent, agent::AgentSession>;
// What each session does on its own, one call per harness (Claude, OpenCode,
// Codex, Copilot); none where the driver could not tell.
runtime::Task<std::vector<std::optional<ipc::AgentPhase>>> refresh_activities(SharedAgents agents,
                                                                               std::vector<SessionPair> pairs);

// The notice being said belongs to `agent`.
bool is_agent_speaking(const AgentContext& agents, std::string_view agent);

// "Claude Code", "OpenCode", "Codex", "Copilot".
std::string_view harness_program(config::Harness harness);

}  // namespace parlox::daemon
