#pragma once

// Stands in for the Claude Code driver until parloxd has one: its turns fail
// with a sentence that says so, and its other operations answer as a driver
// without sessions of its own does.

#include <memory>

#include "agent/driver.hpp"

namespace parlox::daemon {

// "Agent '<name>': Claude Code agents are not built into parloxd yet."
std::shared_ptr<agent::HarnessDriver> make_unbuilt_claude_driver();

}  // namespace parlox::daemon
