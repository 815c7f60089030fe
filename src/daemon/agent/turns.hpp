#pragma once

// Turns: the start of one (refused while the agent is busy), the task that
// drives the agent's driver and applies what it reports, and the end that
// saves the record and says the reply, the refusal or the failure.

#include <optional>
#include <string>
#include <string_view>

#include "agent/driver.hpp"
#include "agent/store.hpp"
#include "daemon/agent/context.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

enum class TurnStart { Busy, BusyInBackground, Started };

// Hands `prompt` to the agent: Busy while its turn runs (unless that turn
// waits for the user, which the new one answers), BusyInBackground while
// its session works on its own, else Started.
runtime::Task<TurnStart> start_turn(SharedAgents agents, AgentContext::Agent agent, std::string prompt);

// Starts the turn task and makes it the agent's running turn; with the
// state lock held. A restored turn is only followed: the driver recovers it.
void spawn_turn_task(AgentState& state, const SharedAgents& agents, const AgentContext::Agent& agent,
                     agent::AgentSession session, agent::TurnRequest request, bool restored);

// The agent's record, created (or renewed, when its harness or folder
// changed) as needed.
agent::AgentRecord& record_for_agent(agent::AgentStore& store, const config::ResolvedAgent& agent);

// The saved session while the agent has no running turn and the session has
// a background id: only such a session can work on its own.
std::optional<agent::AgentSession> background_session(const AgentState& state, const config::ResolvedAgent& agent);

// Shows the agent as working on its own (state locked by the caller).
void mark_background_work(AgentContext& agents, AgentState& state, const std::string& agent);

// Follows what an idle agent's session does on its own, as `session_activity`
// told it: waiting for the user, working again, or done.
runtime::Task<void> apply_background_activity(SharedAgents agents, std::string agent, agent::Activity activity);
// The reply said and shown; it replaces the agent's queued interims.
void post_reply(AgentContext& agents, const config::ResolvedAgent& agent, std::string_view reply);
// The agent waits for the user: logged, shown and said once.
void needs_you(AgentContext& agents, const config::ResolvedAgent& agent, std::string_view text);

// What the command side tells about an agent before it takes a press.
struct WaitingAnswer {
    enum class Kind { None, Running, Waiting } kind = Kind::None;
    std::string text;  // Waiting only
    bool operator==(const WaitingAnswer&) const = default;
};
// With the state locked. `turn_only`: only a running turn's wait counts.
WaitingAnswer waiting_answer(const AgentState& state, std::string_view agent, bool turn_only);

}  // namespace parlox::daemon
