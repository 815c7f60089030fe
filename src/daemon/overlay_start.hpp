#pragma once

namespace parlox::daemon {

struct DaemonContext;

// Starts the overlays that are on, fed from the context's channels: the pill
// from the indicator and the level meter when [general] overlay is on, the
// agents' panel from the agent list and the level meter when `agent_overlay`.
// Waits for nothing; a failure is the overlays' own to log.
void start_overlay_subsystem(DaemonContext& ctx, bool agent_overlay);

}  // namespace parlox::daemon
