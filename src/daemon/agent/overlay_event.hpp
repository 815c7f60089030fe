#pragma once

// What the agent side tells the agent overlay's feed; the type lives with
// the overlay rows it changes.

#include "agent/display.hpp"

namespace parlox::daemon {

using AgentOverlayEvent = agent::AgentOverlayEvent;

}  // namespace parlox::daemon
