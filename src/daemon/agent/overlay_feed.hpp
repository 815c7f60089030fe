#pragma once

// The one task that keeps the agents' overlay model: it applies the agent
// side's events and the daemon's published activity (recording, transcribing
// or speaking for an agent), and publishes the rows after each change and
// whenever a finished row has faded.

#include <string>
#include <vector>

#include "daemon/agent/notices.hpp"
#include "daemon/agent/overlay_event.hpp"
#include "daemon/agent_overlay_link.hpp"
#include "daemon/state_publisher.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace parlox::daemon {

struct DaemonContext;

struct OverlayFeedSetup {
    std::vector<std::string> agents;  // the model's entries, in order
    AgentOverlayList list;            // where the rows go
    runtime::Receiver<AgentOverlayEvent> events;
    // The agent channel of the state publisher; its current value counts
    // as seen.
    runtime::Watch<AgentActivity>::Receiver activity;
    SteadyClock clock;  // empty: steady_clock::now
};

// Until the event channel or the activity channel closes.
runtime::Task<void> agent_overlay_feed(OverlayFeedSetup setup);

// What the published activity highlights: the agent's row while the daemon
// records, transcribes or speaks for it.
std::optional<std::pair<std::string, agent::RowKind>> overlay_highlight_of(const AgentActivity& activity);

// Takes the agents' overlay events and starts the feed in their task group;
// nothing without agents, or when the events were taken already.
void start_agent_overlay_feed(DaemonContext& ctx);

}  // namespace parlox::daemon
