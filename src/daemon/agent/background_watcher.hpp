#pragma once

// The one task that asks, at growing intervals, what the sessions of agents
// that work or wait on their own do, until none needs watching. With nothing
// to watch it waits for its wake-up only: no timer runs.

#include <chrono>
#include <functional>
#include <variant>
#include <vector>

#include "agent/process/systemctl.hpp"
#include "daemon/agent/command.hpp"
#include "daemon/agent/context.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// With the state locked: the agents without a running turn that are marked
// as working on their own or wait for the user, and have a background
// session; in configuration order.
std::vector<SessionPair> background_check_items(const AgentState& state, const AgentContext& agents);

// How the watcher tells time; tests run it on a clock of their own.
struct WatcherClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<runtime::Task<void>(std::chrono::steady_clock::time_point)> sleep_until;
};
WatcherClock steady_watcher_clock();

// Until the wake-up channel closes.
runtime::Task<void> background_watcher(SharedAgents agents, runtime::Receiver<std::monostate> wake,
                                       agent::AgentTimings timings = {}, WatcherClock clock = steady_watcher_clock());

// Takes the context's wake-up and starts the watcher in its task group;
// nothing without agents, or when the wake-up was taken already.
void start_background_watcher(const SharedAgents& agents, agent::AgentTimings timings = {});

}  // namespace parlox::daemon
