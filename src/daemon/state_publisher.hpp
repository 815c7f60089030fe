#pragma once

#include <optional>
#include <string>
#include <utility>

#include "daemon/daemon_state.hpp"
#include "runtime/watch.hpp"

namespace parlox::daemon {

// The agent on whose behalf the daemon is active, with the activity.
using AgentActivity = std::optional<std::pair<std::string, ActivityState>>;

// Fans the activity out to readers that must not take the state lock (tray,
// overlays, media pause, agent speech queue, info). Copies share the channels.
struct StatePublisher {
    runtime::Watch<ActivityState> activity{ActivityState::Idle};
    // The activity as the tray and the recording overlay show it: idle while
    // the activity belongs to an agent.
    runtime::Watch<ActivityState> indicator{ActivityState::Idle};
    runtime::Watch<AgentActivity> agent{std::nullopt};
};

// The agent label of the record's activity, if any.
std::optional<std::string> agent_label(const DaemonState& state);

// Publishes the record: activity and indicator on every call (readers wake
// even when nothing changed), the agent channel only when its value changes.
// The caller holds the state lock.
void set_state(const StatePublisher& publisher, const DaemonState& state);

// The activity last published; never waits for the state lock.
ActivityState current_state(const StatePublisher& publisher);

}  // namespace parlox::daemon
