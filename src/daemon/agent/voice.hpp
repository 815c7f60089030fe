#pragma once

// A press of an agent (`parlox agent <name>`, its hotkey): the press checks,
// the recording of a spoken instruction, and the voice turn's task from the
// end of that recording to the text handed to the agent.

#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "daemon/agent/context.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/response.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// The `Toggle` action: starts recording a voice turn for `agent`, ends the
// one that records, or refuses. The agent has passed the command's checks.
runtime::Task<ipc::Response> press_agent(SharedContext ctx, SharedState state, AgentContext::Agent agent,
                                         bool fresh_session);

// The recording's start, once the press may go on; `starting` stays with the
// voice turn until it hands its text over.
runtime::Task<ipc::Response> start_voice_turn(SharedContext ctx, SharedState state, AgentContext::Agent agent,
                                              bool fresh_session, AgentContext::TurnStarting starting);

// Until the recording ends, then the transcription and the hand-over.
runtime::Task<void> voice_turn_task(SharedContext ctx, SharedState state, AgentContext::Agent agent,
                                    runtime::Receiver<audio::AudioChunk> audio, AgentContext::TurnStarting starting);

// The spoken form of a failure message, "<agent>: " in front when more than
// one agent is configured.
std::string failure_notice_text(const AgentContext& agents, std::string_view agent, std::string_view text);

}  // namespace parlox::daemon
