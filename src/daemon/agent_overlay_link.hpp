#pragma once

// The two links between the agents' overlay and the rest of the daemon: the
// rows handed down only when they changed, and the overlay's on-screen flag
// copied up into the context, where the agent side reads it before it shows
// a progress notice.

#include <vector>

#include "agent/display.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace parlox::daemon {

struct DaemonContext;

using AgentOverlayList = runtime::Watch<std::vector<agent::AgentOverlayRow>>;

// Replaces the shown rows unless they equal `rows`; true when it did. The
// comparison and the replacement are one step under the channel's lock.
bool publish_agent_overlay(const AgentOverlayList& list, std::vector<agent::AgentOverlayRow> rows);

// Until the overlay closes its flag: each change is copied into
// `agent_overlay_on_screen`, which keeps its last value afterwards.
runtime::Task<void> agent_overlay_task(runtime::Watch<bool>::Receiver on_screen, DaemonContext& ctx);

// Starts agent_overlay_task in the agents' task group when the agents'
// overlay runs.
void start_agent_overlay_link(DaemonContext& ctx);

}  // namespace parlox::daemon
