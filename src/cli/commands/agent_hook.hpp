// `parlox agent-hook`: what a coding agent's hook runs to tell the daemon
// about an event.
#pragma once

#include <chrono>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// The hook's whole budget: it runs inside the agent's hook and must not hold it up.
inline constexpr std::chrono::milliseconds kHookDeadline{1800};

// Reads the event (one JSON value, at most one frame's worth) from standard
// input and forwards it as "agent-event" to `--socket` or the usual socket,
// within kHookDeadline. Prints nothing and yields 0 whatever happened.
runtime::Task<int> run_command(cmd::AgentHook args, const CommandEnv& env);

}  // namespace parlox::cli
