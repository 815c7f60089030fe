#pragma once

// One Claude Code turn: a background run started for a fresh agent, or the
// session resumed once its previous run has let go, then followed by the
// watch. A run that works on its own is not disturbed.

#include <chrono>
#include <memory>
#include <variant>

#include "agent/claude/tracker.hpp"
#include "agent/driver.hpp"
#include "agent/store.hpp"
#include "config/agent_config.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

struct StartedSession {
    AgentSession session;
    std::chrono::steady_clock::time_point launched_at{};
};

// A new session's run, found in the session list when it shows up there,
// or the turn's end.
runtime::Task<std::variant<StartedSession, TurnOutcome>> start_claude_session(
    ClaudeDriver& driver, std::shared_ptr<const config::ResolvedAgent> agent, std::string prompt, TurnSink sink);

runtime::Task<TurnOutcome> run_claude_turn(ClaudeDriver& driver, std::shared_ptr<const config::ResolvedAgent> agent,
                                           AgentSession session, TurnRequest turn, TurnChannels channels);

}  // namespace parlox::agent
