#pragma once

#include <cstdint>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// Which overlays the configuration turns on.
struct OverlayDecision {
    bool agent_overlay = false;  // at least one agent, and [agent_overlay] enabled (or [general] overlay)
    bool any = false;            // [general] overlay, or the agent overlay
};
OverlayDecision decide_overlays(const config::Config& config);

// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t start_time_ms();

// The daemon's whole life: the start, serving until something asks it to
// end (a termination signal, a failure of the start or of accepting, a failed
// restart), then the subsystems stopped in reverse order.
runtime::Task<DaemonExit> daemon_main(runtime::Executor executor, runtime::BlockingPool& blocking,
                                      std::uint64_t started_at);

}  // namespace parlox::daemon
