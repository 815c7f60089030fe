/*
 * Turns one agent request into a reply, changing the shared agent state under its lock and
 * awaiting the harness drivers outside it. handle_agent_command settles which agent is meant and
 * then passes control to the path for the action. Send, reset and stop finish by reading the
 * agent's status afresh, while a refusal travels back as text and becomes an error reply. The same
 * session query serves the listing and the background watcher, so both write what they learn into
 * the shared state.
 */
#include "daemon/agent/command.hpp"

#include "daemon/agent/turns.hpp"
#include "daemon/agent/voice.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

constexpr std::string_view kAgentCommandLog = "parloxd::agent";
using ipc::error_reply;

std::string still_working_stop_first(std::string_view name) {
    return "Still working on the last one. Stop it first: parlox agent " + std::string(name) + " --stop";
}

// A driver that cannot tell gives no phase instead of a guess, so callers keep the phase they
// have. The log line is at debug level because polling can repeat it.
std::optional<ipc::AgentPhase> phase_of(const agent::ActivityResult& result, std::string_view name) {
    if (!result) {
        log::debug(kAgentCommandLog, "agent '{}': cannot tell what its session does: {}", name, result.error());
        return std::nullopt;
    }
    switch (*result) {
    case agent::Activity::Idle: return ipc::AgentPhase::Idle;
    case agent::Activity::Working: return ipc::AgentPhase::Working;
    case agent::Activity::Blocked: return ipc::AgentPhase::NeedsYou;
    }
    return std::nullopt;
}

// Takes a snapshot under the lock, asks the drivers without it, then writes their answers into the
// snapshot. The reply thus shows fresh phases without a second look at the state.
runtime::Task<ipc::Response> list_agents(SharedAgents agents) {
    std::vector<ipc::AgentInfo> infos;
    std::vector<SessionPair> pairs;
    {
        auto locked = co_await agents->state().lock();
        infos = agent_infos(*locked, *agents);
        for (const auto& agent : agents->agents())
            if (auto session = background_session(*locked, *agent)) pairs.emplace_back(agent, std::move(*session));
    }
    // The names are copied first because the pairs are moved into the refresh; the index then
    // links each name to its phase.
    std::vector<std::string> names;
    for (const auto& [agent, session] : pairs) names.push_back(agent->name);
    auto refreshing = refresh_activities(agents, std::move(pairs));
    const auto phases = co_await std::move(refreshing);
    for (std::size_t i = 0; i < names.size() && i < phases.size(); ++i) {
        // No answer for this session: the phase from the snapshot stands.
        if (!phases[i]) continue;
        for (auto& info : infos)
            if (info.name == names[i]) info.phase = *phases[i];
    }
    co_return ipc::reply::Agents{std::move(infos)};
}

runtime::Task<ipc::Response> send_text(SharedAgents agents, AgentContext::Agent agent, std::string text,
                                       bool fresh) {
    // Trimmed before the test, so text made of blanks alone is refused before a reset could forget
    // the session.
    std::string prompt(utf8::trim(text));
    if (prompt.empty()) co_return error_reply("nothing to send: the text is empty");
    // The reset has to come before the turn starts: once a turn runs, reset_session refuses.
    if (fresh) {
        auto resetting = reset_session(agents, agent);
        if (auto refused = co_await std::move(resetting)) co_return error_reply(std::move(*refused));
    }
    auto starting = start_turn(agents, agent, prompt);
    const TurnStart started = co_await std::move(starting);
    // The notice queue words the refusal and receives the prompt as well. The flag tells it
    // whether the agent is busy with background work or for another reason.
    if (started != TurnStart::Started)
        co_return error_reply(
            agents->notices().refuse_busy(agent->name, started == TurnStart::BusyInBackground, prompt));
    auto status = agent_status_reply(agents, agent);
    co_return co_await std::move(status);
}

// Stops the running turn if there is one, otherwise the work the session does on its own. Which of
// the two applies is settled in one lock scope, so a turn cannot slip in between the two checks.
runtime::Task<ipc::Response> stop_agent(SharedAgents agents, AgentContext::Agent agent) {
    // The agent is a by-value parameter of the coroutine, so this reference stays valid across
    // every co_await.
    const std::string& name = agent->name;
    agent::HarnessDriver& driver = agents->driver_for(agent->harness);
    std::optional<RunningTurn> turn;
    std::optional<agent::AgentSession> background;
    agent::AgentSession session;
    {
        auto locked = co_await agents->state().lock();
        // entry() would create a missing entry; the check keeps a stop from adding one for an
        // agent that never ran.
        if (locked->runtime.contains(name)) {
            AgentRuntime& entry = locked->entry(name);
            if (entry.turn) {
                turn = std::move(entry.turn);
                // Moving out of an optional leaves it engaged, so without the reset the entry
                // would still seem to hold a turn.
                entry.turn.reset();
            }
        }
        if (turn) {
            // The sink is stopped before the task is aborted, and a session it hands back goes
            // into the record below. That way the driver is later told to stop the latest known
            // session.
            const std::optional<agent::AgentSession> latest = turn->sink.stop();
            turn->task.abort();
            locked->entry(name).phase = ipc::AgentPhase::Idle;
            agent::AgentRecord& record = record_for_agent(locked->store, *agent);
            if (latest) agent::set_record_session(record, *latest);
            // A record left marked as running would make the next daemon start follow this turn
            // again.
            record.turn_running = false;
            record.turn_started_at.reset();
            record.updated_at = agent::utc_now();
            agents->persist_store(locked->store);
            // A copy, because the record may be touched only under the lock and the driver needs
            // the session after it is released.
            session = agent::record_session(record);
            agents->notices().send_overlay_event(AgentOverlayEvent::BackgroundEnded{name});
        } else {
            background = background_session(*locked, *agent);
        }
    }
    if (turn) {
        agents->notices().drop_agent_interims(name);
        log::info(kAgentCommandLog, "agent '{}': turn stopped", name);
        // Neither lock is held while the driver stops the program.
        auto stopping = driver.stop_turn(*agent, session);
        const agent::DriverStatus stopped = co_await std::move(stopping);
        // The turn is already gone from the state and the saved record at this point, so the
        // failure is reported but nothing is rolled back.
        if (!stopped) {
            log::warn(kAgentCommandLog, "agent '{}': the turn was abandoned, but stopping the session failed: {}", name,
                      stopped.error());
            co_return error_reply("the turn was abandoned, but stopping the session failed: " + stopped.error());
        }
        auto status = agent_status_reply(agents, agent);
        co_return co_await std::move(status);
    }
    const std::string none = "no turn is running for '" + name + "'";
    if (!background) co_return error_reply(none);
    // Without a turn the stored marks may be out of date, so the driver is asked what the session
    // does before anything is stopped.
    auto asking = driver.session_activity(*agent, *background);
    const agent::ActivityResult activity = co_await std::move(asking);
    if (!activity) co_return error_reply(none + "; cannot tell whether its session works: " + activity.error());
    // Idle means there is nothing to stop. The answer is still applied, so an old working or
    // waiting mark does not stay behind. Working and Blocked both go on to the stop below.
    if (*activity == agent::Activity::Idle) {
        auto applying = apply_background_activity(agents, name, agent::Activity::Idle);
        co_await std::move(applying);
        co_return error_reply(none);
    }
    log::info(kAgentCommandLog, "agent '{}': stopping the work its session does on its own", name);
    auto stopping = driver.stop_turn(*agent, *background);
    const agent::DriverStatus stopped = co_await std::move(stopping);
    if (!stopped) co_return error_reply("stopping the session failed: " + stopped.error());
    {
        auto locked = co_await agents->state().lock();
        if (locked->runtime.contains(name)) {
            AgentRuntime& entry = locked->entry(name);
            // The lock was free while the driver worked, so a new turn may have started. Its phase
            // must not be overwritten with Idle.
            if (!entry.turn) {
                entry.background = false;
                entry.phase = ipc::AgentPhase::Idle;
                agents->notices().send_overlay_event(AgentOverlayEvent::BackgroundEnded{name});
            }
        }
    }
    auto status = agent_status_reply(agents, agent);
    co_return co_await std::move(status);
}

}  // namespace

std::string_view harness_program(config::Harness harness) {
    switch (harness) {
    case config::Harness::Claude: return "Claude Code";
    case config::Harness::OpenCode: return "OpenCode";
    case config::Harness::Codex: return "Codex";
    case config::Harness::Copilot: return "Copilot";
    }
    return "the agent program";
}

// The checks run from the general to the particular, so the user reads the first thing to put
// right: no agents at all, no name given, then an unknown name together with the configured ones.
std::expected<AgentContext::Agent, std::string> agent_for_command(const AgentContext& agents,
                                                                  const std::optional<std::string>& name) {
    if (agents.agents().empty())
        return std::unexpected("no agents are configured: add an [[agents]] entry to config.toml (see docs/agents.md)");
    if (!name || utf8::trim(*name).empty()) return std::unexpected("which agent? Pass its name: parlox agent <name>");
    if (auto agent = agents.find_agent(*name)) return agent;
    std::string names;
    for (const auto& agent : agents.agents()) {
        // The separator goes in front of every name but the first: two agents a and b give "a, b".
        if (!names.empty()) names += ", ";
        names += agent->name;
    }
    return std::unexpected("no agent named '" + *name + "' (configured: " + names +
                           "). An entry the config warned about is skipped; see the daemon log.");
}

// Takes the lock itself, so it must be called without it. The reply shows the state at that
// moment, which may already include a change made after the caller's own.
runtime::Task<ipc::Response> agent_status_reply(SharedAgents agents, AgentContext::Agent agent) {
    auto locked = co_await agents->state().lock();
    co_return ipc::reply::Agents{{agent_info(*locked, *agent)}};
}

// Returns nothing on success and the refusal text otherwise. A running turn is refused before
// anything is changed, so a refusal leaves session and record as they were.
runtime::Task<std::optional<std::string>> reset_session(SharedAgents agents, AgentContext::Agent agent) {
    const std::string& name = agent->name;
    {
        auto locked = co_await agents->state().lock();
        if (locked->runtime.contains(name)) {
            AgentRuntime& entry = locked->entry(name);
            if (entry.turn) {
                // A turn that waits for the user gets its own question as the refusal, with a hint
                // on how to answer it.
                if (entry.phase == ipc::AgentPhase::NeedsYou)
                    co_return entry.waiting_text.value_or("It's waiting for you.") +
                        " A plain press answers it; to start fresh, stop it first: parlox agent " + name + " --stop";
                co_return still_working_stop_first(name);
            }
            // Background work does not prevent a reset. Only the marks are cleared here; the
            // program behind the old session is not told to stop.
            if (entry.background || entry.phase == ipc::AgentPhase::NeedsYou) {
                entry.background = false;
                entry.phase = ipc::AgentPhase::Idle;
            }
        }
        agent::AgentRecord& record = record_for_agent(locked->store, *agent);
        // The driver must hear of the session while the record still holds it; the lines below
        // empty the record.
        agents->driver_for(agent->harness).forget_session(agent::record_session(record));
        // The exchange clears the saved id and keeps the old one for the log, so a record without
        // a session logs nothing.
        if (const std::optional<std::string> id = std::exchange(record.session_id, std::nullopt))
            log::info(kAgentCommandLog, "agent '{}': forgot session {}; the next turn starts a new one (the old session stays in {})",
                      name, *id, harness_program(agent->harness));
        agent::set_record_session(record, agent::AgentSession{});
        record.updated_at = agent::utc_now();
        agents->persist_store(locked->store);
        agents->notices().send_overlay_event(AgentOverlayEvent::BackgroundEnded{name});
    }
    agents->notices().drop_agent_interims(name);
    co_return std::nullopt;
}

// The result has one slot for each pair, in the order given, though the drivers are asked by
// harness. For pairs of Claude, Codex, Claude the first call gets indices 0 and 2, and its second
// result lands in slot 2. Call it without the state lock, since it waits for the drivers.
runtime::Task<std::vector<std::optional<ipc::AgentPhase>>> refresh_activities(SharedAgents agents,
                                                                               std::vector<SessionPair> pairs) {
    std::vector<std::optional<ipc::AgentPhase>> out(pairs.size());
    for (const config::Harness harness :
         {config::Harness::Claude, config::Harness::OpenCode, config::Harness::Codex, config::Harness::Copilot}) {
        std::vector<std::size_t> indices;
        std::vector<agent::SessionQuery> items;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].first->harness != harness) continue;
            indices.push_back(i);
            items.push_back({pairs[i].first.get(), &pairs[i].second});
        }
        // A harness without sessions is not asked, so its driver is not even looked up.
        if (items.empty()) continue;
        // `pairs` outlives the call: the items point into it.
        auto asking = agents->driver_for(harness).session_activities(std::move(items));
        const std::vector<agent::ActivityResult> results = co_await std::move(asking);
        // Bounded by both lengths: if a driver returns fewer results than it was given items, the
        // remaining slots stay empty.
        for (std::size_t k = 0; k < indices.size() && k < results.size(); ++k) {
            const std::string& name = pairs[indices[k]].first->name;
            out[indices[k]] = phase_of(results[k], name);
            // Only a real answer changes the shared state. A failed query leaves phase and
            // background mark alone, so the watcher keeps trying.
            if (results[k]) {
                auto applying = apply_background_activity(agents, name, *results[k]);
                co_await std::move(applying);
            }
        }
    }
    co_return out;
}

bool is_agent_speaking(const AgentContext& agents, std::string_view agent) {
    // The cast is there because notices() has no const overload.
    const auto speaking = const_cast<AgentContext&>(agents).notices().speaking_agent();
    return speaking && *speaking == agent;
}

runtime::Task<ipc::Response> handle_agent_command(SharedContext ctx, SharedState state, ipc::cmd::Agent command) {
    // A copy of its own, since the toggle path moves the context away.
    SharedAgents agents = ctx->agents;
    // The listing is the one action that needs no name, so it is answered before the agent is
    // looked up.
    if (command.action == ipc::AgentAction::List) {
        auto listing = list_agents(agents);
        co_return co_await std::move(listing);
    }
    auto agent = agent_for_command(*agents, command.name);
    if (!agent) co_return error_reply(std::move(agent.error()));
    switch (command.action) {
    case ipc::AgentAction::Send: {
        auto sending = send_text(agents, *agent, command.text.value_or(""), command.new_session);
        co_return co_await std::move(sending);
    }
    case ipc::AgentAction::Reset: {
        auto resetting = reset_session(agents, *agent);
        if (auto refused = co_await std::move(resetting)) co_return error_reply(std::move(*refused));
        auto status = agent_status_reply(agents, *agent);
        co_return co_await std::move(status);
    }
    case ipc::AgentAction::Stop: {
        auto stopping = stop_agent(agents, *agent);
        co_return co_await std::move(stopping);
    }
    case ipc::AgentAction::Toggle: {
        // Of all the actions only a press needs the dictation state, so both handles are passed on
        // here.
        auto pressing = press_agent(std::move(ctx), std::move(state), *agent, command.new_session);
        co_return co_await std::move(pressing);
    }
    // Already answered above; the label keeps the switch complete.
    case ipc::AgentAction::List: break;
    }
    co_return error_reply("unknown agent action");
}

}  // namespace parlox::daemon
