/*
 * Builds the agent state when the daemon starts and picks up what an earlier run left.
 * start_agents validates the configuration, loads the saved records, replaces those that no longer
 * fit, and makes one driver per harness together with its stop function. start_agent_tasks works
 * on the context that came out of this: it starts the sweep and follows again each configured
 * agent's turn that is still marked as running. The overlay feed has to take its events before
 * start_agent_tasks runs, which closes the channel otherwise.
 */
#include "daemon/agent/startup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "agent/claude/driver.hpp"
#include "agent/codex.hpp"
#include "agent/copilot.hpp"
#include "agent/opencode.hpp"
#include "agent/process/sweep.hpp"
#include "agent/store.hpp"
#include "daemon/agent/turns.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "util/file_bytes.hpp"

namespace parlox::daemon {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAgentStartupLog = "parloxd::agent";

// Agents whose harness or folder changed start a fresh conversation; true
// when a record was replaced.
bool reconcile(agent::AgentStore& store, const std::vector<config::ResolvedAgent>& agents) {
    bool replaced = false;
    for (const auto& a : agents) {
        auto it = store.agents.find(a.name);
        // An agent without a record is left alone; record_for_agent makes one at its first turn.
        // Records of agents no longer in the configuration are not visited and stay in the store.
        if (it == store.agents.end()) continue;
        const std::string_view harness = config::harness_name(a.harness);
        if (agent::record_matches(it->second, harness, a.dir)) continue;
        log::info(kAgentStartupLog, "agent '{}': harness or dir changed, the next turn starts a new session", a.name);
        it->second = agent::new_record(harness, a.dir);
        replaced = true;
    }
    return replaced;
}

// Names the conversation for the log. The session id is preferred to the background id; a turn
// interrupted before either was saved has neither.
std::string watched_session(const agent::AgentRecord& record) {
    if (record.session_id) return "session " + *record.session_id;
    if (record.bg_id) return "session bg " + *record.bg_id;
    return "a new session";
}

// Owns a share of the sweeper, which therefore lives until the sweep is over even if the caller
// lets go of its own.
runtime::Task<void> sweep(std::shared_ptr<agent::ScopeSweeper> sweeper) {
    auto sweeping = sweeper->sweep_turn_scopes();
    co_await std::move(sweeping);
}

}  // namespace

fs::path hook_program(const fs::path& daemon_program) {
    if (!daemon_program.empty()) {
        // For /usr/bin/parloxd this is /usr/bin/parlox. The error_code form makes a missing or
        // unreadable path count as "not there" instead of throwing.
        const fs::path beside = daemon_program.parent_path() / "parlox";
        std::error_code ec;
        if (fs::is_regular_file(beside, ec)) return beside;
    }
    return "parlox";
}

// `config` is still read after the awaits and `pool` is kept by what is built here, so the caller
// must keep both alive while the task runs, and the pool beyond it.
runtime::Task<SharedAgents> start_agents(const config::Config& config, runtime::Executor executor,
                                         runtime::BlockingPool& pool, AgentStartOptions options) {
    config::AgentValidation resolved = config::validate_agents(config.agents, options.env);
    AgentSetup setup;
    setup.desktop = std::move(options.desktop);
    setup.clock = std::move(options.clock);
    // Desktop and clock are moved in before this test, so a context without agents has them too.
    // It gets no store path, drivers or sweeper.
    if (resolved.agents.empty()) co_return std::make_shared<AgentContext>(executor, pool, std::move(setup));

    setup.store_path = agent::agents_json_path(options.env);
    if (!setup.store_path) log::warn(kAgentStartupLog, "agents: sessions are not saved: {}", agent::no_data_directory_error().text());
    // An alias into `setup`: it must not be used once `setup` is moved into the context at the
    // end.
    const auto& path = setup.store_path;
    // File work goes to the blocking pool to keep the executor free. The lambda may capture by
    // reference because the coroutine awaits it before going on.
    auto loading = runtime::run_blocking(pool, [&path] { return agent::load_agent_store(path); });
    agent::LoadedStore loaded = co_await std::move(loading);
    if (loaded.warning) log::warn(kAgentStartupLog, "agents: {}", *loaded.warning);
    for (const std::string& dropped : loaded.dropped_ids) log::warn(kAgentStartupLog, "{}", dropped);
    setup.store = std::move(loaded.store);
    const bool replaced = reconcile(setup.store, resolved.agents);
    // Written back only when loading or reconciling changed something, and only if there is a
    // place to write to. A failed write is logged and the start goes on with the records in
    // memory.
    if ((replaced || !loaded.dropped_ids.empty()) && path) {
        const agent::AgentStore& store = setup.store;
        auto saving = runtime::run_blocking(pool, [&path, &store] { return agent::save_agent_store(path, store); });
        const Status saved = co_await std::move(saving);
        if (!saved) log::warn(kAgentStartupLog, "agents: cannot write {}: {}", path_text(*path), saved.error().full_text());
    }

    const fs::path hooks = hook_program(options.daemon_program);
    std::vector<std::string> names;
    for (const auto& a : resolved.agents) names.push_back(a.name);
    log::info(kAgentStartupLog, "agents: {} configured ({}); hooks run {}", names.size(), fmt::join(names, ", "),
              path_text(hooks));

    // One sweeper for the three process drivers: its unit prefix comes from
    // the path of agents.json, so daemons of other data folders never meet.
    setup.sweeper = std::make_shared<agent::ScopeSweeper>(path, pool, options.tools);
    auto claude_setup = std::make_shared<agent::ClaudeSetup>(agent::ClaudeSetup{.pool = &pool,
                                                                             .environment = options.environment,
                                                                             .env = options.env,
                                                                             .tools = options.tools,
                                                                             .timings = options.timings});
    auto claude = std::make_shared<agent::ClaudeHarnessDriver>(executor, hooks, options.socket, std::move(claude_setup));
    // The stop function shares ownership of its driver, so the driver outlives the driver table
    // for as long as its stop can still be called.
    setup.driver_stops.push_back([claude](runtime::Deadline deadline) { return claude->stop(deadline); });
    setup.drivers[config::Harness::Claude] = claude;
    // Makes a driver for one harness, registers its stop and returns it. All of them share the one
    // sweeper. The captures are references to this frame, so the lambda must not be kept.
    auto process_driver = [&](std::shared_ptr<const agent::ProcessHarness> harness) {
        auto driver = std::make_shared<agent::ProcessDriver>(executor, std::move(harness), setup.sweeper,
                                                             options.environment);
        setup.driver_stops.push_back([driver](runtime::Deadline deadline) { return driver->stop(deadline); });
        return driver;
    };
    setup.drivers[config::Harness::OpenCode] = process_driver(std::make_shared<agent::OpenCodeHarness>(options.env));
    setup.drivers[config::Harness::Codex] = process_driver(std::make_shared<agent::CodexHarness>(options.env));
    setup.drivers[config::Harness::Copilot] = process_driver(
        std::make_shared<agent::CopilotHarness>(agent::copilot_instruction_root(path), options.env));
    // False both without a [tts] section and with one that is switched off.
    setup.speak_replies = config.tts && config.tts->enabled;
    // Moved only now, since reconciling and the list of names above still read it.
    setup.agents = std::move(resolved.agents);
    co_return std::make_shared<AgentContext>(executor, pool, std::move(setup));
}

runtime::Task<void> start_agent_tasks(SharedAgents agents, EnvLookup env, runtime::BlockingPool& pool,
                                      agent::ServiceTools tools) {
    if (agents->agents().empty()) {
        // Leftovers of an earlier configuration are still found.
        auto sweeper = std::make_shared<agent::ScopeSweeper>(agent::agents_json_path(env), pool, std::move(tools));
        agents->tasks().spawn("agents: sweep", sweep(std::move(sweeper)));
        co_return;
    }
    // The daemon's start-up has given the overlay events to the overlay
    // feed; where nothing took them, the channel is closed so that nothing
    // piles up in it.
    if (auto overlay_events = agents->take_overlay_events()) overlay_events.reset();
    // Spawned rather than awaited, so a slow sweep does not delay the turns followed below.
    if (const auto& sweeper = agents->sweeper()) agents->tasks().spawn("agents: sweep", sweep(sweeper));

    // Held for the whole loop, as spawn_turn_task changes this state and expects its caller to
    // have the lock.
    auto locked = co_await agents->state().lock();
    for (const auto& a : agents->agents()) {
        const auto it = locked->store.agents.find(a->name);
        // The loop goes over the configured agents, so a running mark on the record of a removed
        // agent starts nothing.
        if (it == locked->store.agents.end() || !it->second.turn_running) continue;
        const agent::AgentRecord& record = it->second;
        log::info(kAgentStartupLog, "agent '{}': a turn was running before the restart; watching {} again", a->name,
                  watched_session(record));
        // The prompt stays empty because a restored turn is followed, not asked again. A record
        // without a start time uses its last update: one last updated at 12:00 counts as started
        // at 12:00.
        agent::TurnRequest request{.prompt = {}, .turn_started_at = record.turn_started_at.value_or(record.updated_at)};
        // The last argument marks the turn as restored, which makes the driver recover it instead
        // of running a new one.
        spawn_turn_task(*locked, agents, a, agent::record_session(record), std::move(request), true);
    }
}

}  // namespace parlox::daemon
