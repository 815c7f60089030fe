// One `agent-event` routed in process among 8 agents to the running turn of
// the last one (every agent's driver is asked whether it owns the event).
// The time is taken on the loop around the routing alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "daemon/agent/context.hpp"
#include "daemon/agent/hooks.hpp"
#include "daemon/agent/turns.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_harness_driver.hpp"

namespace {

using namespace parlox;
using namespace parlox::daemon;
using Clock = std::chrono::steady_clock;

// "session-7" is the session id stored for agent7 below, the last agent and the one with the
// running turn; the two must stay in step or the event has no owner.
json::Value hook_event() {
    json::Value v = json::Value::object();
    v.add_member("session_id", json::Value::string("session-7"));
    v.add_member("hook_event_name", json::Value::string("Notification"));
    v.add_member("message", json::Value::string("Claude needs your permission to use Bash"));
    return v;
}

// Both arguments are taken by value, so the task owns them while it is suspended. The payload's
// copy is made by the caller, before the clock starts.
runtime::Task<Clock::duration> timed_route(SharedAgents agents, json::Value payload) {
    const auto start = Clock::now();
    auto routing = handle_agent_event(agents, std::move(payload));
    co_await std::move(routing);
    co_return Clock::now() - start;
}

void RouteAgentEvent(benchmark::State& state) {
    log::Options quiet;
    quiet.filter_value = "error";
    log::init(quiet);
    runtime::Runtime rt({.blocking_threads = 1});
    // All eight agents use the Codex harness, so this one fake driver, registered under it below,
    // serves them all.
    auto driver = std::make_shared<parlox::testing::FakeHarnessDriver>();
    AgentSetup setup;
    for (int i = 0; i < 8; ++i) {
        config::ResolvedAgent a;
        a.name = "agent" + std::to_string(i);
        a.dir = "/work/" + a.name;
        a.harness = config::Harness::Codex;
        agent::AgentRecord r = agent::new_record("codex", a.dir);
        r.session_id = "session-" + std::to_string(i);
        setup.store.agents[a.name] = r;
        setup.agents.push_back(a);
    }
    setup.drivers[config::Harness::Codex] = driver;
    auto agents = std::make_shared<AgentContext>(rt.executor(), rt.blocking(), std::move(setup));
    // Must be queued before start_turn: a held turn stays running until release(), so the event
    // meets a live turn on each iteration.
    driver->push_turn({.hold = true});
    rt.block_on(start_turn(agents, agents->find_agent("agent7"), "go"));
    // Makes sure that the driver has been entered before the first event is timed.
    driver->wait_for("run_turn", 1);
    const json::Value payload = hook_event();
    for (auto _ : state) {
        const auto took = rt.block_on(timed_route(agents, payload));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    // The held turn is let go first, so that stop() can see it end within its five seconds.
    driver->release();
    rt.block_on(agents->stop(Clock::now() + std::chrono::seconds(5)));
}
BENCHMARK(RouteAgentEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
