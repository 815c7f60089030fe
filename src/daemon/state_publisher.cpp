/*
 * Works out which agent, if any, the current activity belongs to, and publishes the activity so
 * that readers need no lock.
 */
#include "daemon/state_publisher.hpp"

namespace parlox::daemon {

std::optional<std::string> agent_label(const DaemonState& s) {
    switch (s.state) {
        case ActivityState::Idle: return std::nullopt;
        case ActivityState::Recording: return s.recording_agent;
        case ActivityState::Transcribing: return s.transcribing_agent;
        case ActivityState::Synthesizing:
        case ActivityState::Speaking:
            // Speech counts as an agent's only while a read-aloud of the agent-reply kind is
            // running.
            if (s.speaking_agent && s.read_aloud && s.read_aloud_kind == kReadAloudAgentReply) return s.speaking_agent;
            return std::nullopt;
    }
    return std::nullopt;
}

void set_state(const StatePublisher& publisher, const DaemonState& state) {
    auto label = agent_label(state);
    // Recording for agent "a" publishes Recording as activity, Idle as indicator and ("a",
    // Recording) on the agent channel.
    const ActivityState indicator = label ? ActivityState::Idle : state.state;
    publisher.activity.send(state.state);
    publisher.indicator.send(indicator);
    publisher.agent.send_if_modified([&](AgentActivity& current) {
        AgentActivity next;
        if (label) next.emplace(std::move(*label), state.state);
        if (current == next) return false;
        current = std::move(next);
        return true;
    });
}

ActivityState current_state(const StatePublisher& publisher) { return publisher.activity.get(); }

}  // namespace parlox::daemon
