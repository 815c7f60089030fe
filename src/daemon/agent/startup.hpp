#pragma once

// The agent side's part of parloxd's start: the agent state built from the
// configuration and agents.json before the socket serves, then the turns
// that ran before a restart followed again and leftover scopes swept.

#include <filesystem>

#include "agent/process/driver.hpp"
#include "agent/process/systemctl.hpp"
#include "config/types.hpp"
#include "daemon/agent/context.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"

namespace parlox::runtime {
class BlockingPool;
}

namespace parlox::daemon {

struct AgentStartOptions {
    EnvLookup env = process_env_lookup();
    // Written into the hook commands of Claude Code sessions.
    std::filesystem::path socket;
    // parloxd's own program file; `parlox` is looked for beside it.
    std::filesystem::path daemon_program;
    DesktopNotice desktop;
    SteadyClock clock;
    // The service manager's programs, for the sweeper and the turn scopes.
    agent::ServiceTools tools;
    // The environment turn children inherit from.
    agent::EnvironmentSource environment = agent::process_environment;
    // The Claude Code driver's limits and pauses.
    agent::AgentTimings timings;
};

// The `parlox` beside `daemon_program` when it is there, else the bare name.
std::filesystem::path hook_program(const std::filesystem::path& daemon_program);

// Never fails. Without a resolved agent nothing is read, written or logged
// and the context has no agents.
runtime::Task<SharedAgents> start_agents(const config::Config& config, runtime::Executor executor,
                                         runtime::BlockingPool& pool, AgentStartOptions options);

// The sweep of an earlier daemon's scopes and, for every agent whose record
// says a turn was running, that turn followed again. Not awaited by anything:
// the tasks belong to the agent state.
runtime::Task<void> start_agent_tasks(SharedAgents agents, EnvLookup env, runtime::BlockingPool& pool,
                                      agent::ServiceTools tools = {});

}  // namespace parlox::daemon
