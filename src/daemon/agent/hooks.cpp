/*
 * Sorts one hook payload at a time. handle_agent_event looks up its owner by the recorded
 * sessions, under the state lock: with no owner the payload goes to pending_hooks, with a running
 * turn into that turn's channel, and otherwise the driver makes a reaction of it that react_idle
 * carries out. deliver_early_hook_events empties pending_hooks for a turn whose session is known.
 * The lock is given up while the driver is asked, so the idle paths check entry.turn again before
 * they touch the phase.
 */
#include "daemon/agent/hooks.hpp"

#include <vector>

#include "agent/spoken.hpp"
#include "daemon/agent/turns.hpp"
#include "log/log.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kAgentHooksLog = "parloxd::agent";

// Nothing older than the age limit, and room for one more.
void keep_pending(AgentState& state, json::Value payload, SteadyInstant now) {
    auto& pending = state.pending_hooks;
    // An event exactly as old as the limit goes too. The deque is in order of arrival, so popping
    // the front loses the oldest first.
    std::erase_if(pending, [&](const PendingHookEvent& e) { return now - e.received_at >= kPendingHookAge; });
    while (pending.size() >= kPendingHookLimit) pending.pop_front();
    pending.push_back(PendingHookEvent{std::move(payload), now});
}

// What a hook event of a session with no running turn makes of the agent.
runtime::Task<void> react_idle(SharedAgents agents, AgentContext::Agent agent, agent::HookReaction reaction) {
    const std::string& name = agent->name;
    if (auto* finished = std::get_if<agent::HookReaction::Finished>(&reaction.value)) {
        auto replying = handle_session_reply(agents, agent, std::move(finished->text));
        co_await std::move(replying);
    } else if (std::holds_alternative<agent::HookReaction::FinishedSilently>(reaction.value)) {
        auto locked = co_await agents->state().lock();
        AgentRuntime& entry = locked->entry(name);
        // A turn may have begun while the driver was asked; the phase is then that turn's. An
        // agent that is already idle is left alone, so a second silent end sends no second
        // BackgroundEnded.
        if (!entry.turn && (entry.background || entry.phase == ipc::AgentPhase::NeedsYou)) {
            entry.background = false;
            entry.phase = ipc::AgentPhase::Idle;
            log::info(kAgentHooksLog, "agent '{}': the work its session did on its own ended", name);
            agents->notices().send_overlay_event(AgentOverlayEvent::BackgroundEnded{name});
        }
    } else if (auto* waits = std::get_if<agent::HookReaction::NeedsYou>(&reaction.value)) {
        {
            auto locked = co_await agents->state().lock();
            AgentRuntime& entry = locked->entry(name);
            // The lock ends with this block, before needs_you is called.
            if (!entry.turn) {
                entry.phase = ipc::AgentPhase::NeedsYou;
                entry.waiting_text = waits->text;
                agents->notices().send_overlay_event(AgentOverlayEvent::WaitingForYou{name, agents->now()});
                agents->wake_background();
            }
        }
        log::info(kAgentHooksLog, "agent '{}': work its session does on its own waits for you", name);
        needs_you(*agents, *agent, waits->text);
    } else {
        log::debug(kAgentHooksLog, "agent '{}': hook event with no turn running ignored", name);
    }
}

}  // namespace

runtime::Task<void> handle_agent_event(SharedAgents agents, json::Value payload) {
    if (agents->agents().empty()) {
        log::debug("parloxd::dispatch", "agent-event ignored: no agents configured");
        co_return;
    }
    auto locked = co_await agents->state().lock();
    AgentContext::Agent owner;
    agent::AgentSession session;
    for (const auto& a : agents->agents()) {
        // An agent without a stored record has no session id to compare and is passed over. The
        // first one whose driver claims the payload wins.
        const auto record = locked->store.agents.find(a->name);
        if (record == locked->store.agents.end()) continue;
        if (agents->driver_for(a->harness).owns_hook_event(payload, record->second.session_id)) {
            owner = a;
            session = agent::record_session(record->second);
            break;
        }
    }
    const SteadyInstant now = agents->now();
    if (!owner) {
        keep_pending(*locked, std::move(payload), now);
        log::debug(kAgentHooksLog, "agent-event: no running turn matches yet; kept for a moment");
        co_return;
    }
    if (AgentRuntime* entry = &locked->entry(owner->name); entry->turn) {
        // A turn that has ended drops it with its channel.
        if (entry->turn->hooks.try_send(agent::HookMessage{std::move(payload), now}) == runtime::TrySend::Full) {
            // Once a turn, not once an event: a flood must not flood the log too.
            if (entry->turn->hooks_dropped++ == 0) {
                log::warn(kAgentHooksLog, "agent '{}': {} hook events wait for the turn already; more are dropped",
                          owner->name, kTurnHookLimit);
            }
            co_return;
        }
        log::debug(kAgentHooksLog, "agent '{}': hook event routed", owner->name);
        co_return;
    }
    // react_idle and handle_session_reply lock the same state, so keeping it here would make them
    // wait on this very task. `session` was filled in above and is used without the lock.
    locked.unlock();
    auto asking = agents->driver_for(owner->harness).idle_hook_event(payload, session);
    agent::HookReaction reaction = co_await std::move(asking);
    auto reacting = react_idle(agents, owner, std::move(reaction));
    co_await std::move(reacting);
}

// Takes the whole deque out, then puts other sessions' events back in their old order. With a
// start of 100 s, an event of this session received at 99 s is dropped and one received at 100 s
// is delivered. Age is not checked here; keep_pending does that when the next unclaimed event
// comes.
void deliver_early_hook_events(AgentContext& agents, AgentState& state, const config::ResolvedAgent& agent,
                               const agent::AgentSession& session, const runtime::Sender<agent::HookMessage>& hooks,
                               SteadyInstant start) {
    if (state.pending_hooks.empty()) return;
    std::deque<PendingHookEvent> pending = std::exchange(state.pending_hooks, {});
    const agent::HarnessDriver& driver = agents.driver_for(agent.harness);
    std::vector<PendingHookEvent> delivered;
    std::size_t dropped = 0;
    for (auto& event : pending) {
        if (!driver.owns_hook_event(event.payload, session.session_id)) {
            state.pending_hooks.push_back(std::move(event));
        } else if (event.received_at >= start) {
            delivered.push_back(std::move(event));
        } else {
            ++dropped;
        }
    }
    if (dropped > 0) log::debug(kAgentHooksLog, "agent '{}': dropped {} hook event(s) from before this turn", agent.name, dropped);
    auto sender = hooks;
    for (auto& event : delivered) {
        log::debug(kAgentHooksLog, "agent '{}': delivering an early hook event", agent.name);
        // Passes on the time the event first came in, not the time of this hand-over.
        sender.try_send(agent::HookMessage{std::move(event.payload), event.received_at});
    }
}

runtime::Task<void> handle_session_reply(SharedAgents agents, AgentContext::Agent agent, std::string reply) {
    const std::string& name = agent->name;
    {
        auto locked = co_await agents->state().lock();
        AgentRuntime& entry = locked->entry(name);
        // Settled before the texts are compared, so a repeated reply still ends the background
        // work or the wait.
        if (!entry.turn && (entry.background || entry.phase == ipc::AgentPhase::NeedsYou)) {
            entry.background = false;
            entry.phase = ipc::AgentPhase::Idle;
            agents->notices().send_overlay_event(AgentOverlayEvent::TurnEnded{name, agents->now(), true});
        }
        // The first reply to come empties it, whatever it says, so it silences one repeat at most.
        // If it holds "Done." and "Done." arrives, nothing is posted; another "Done." after that
        // finds it empty and is posted.
        const std::optional<std::string> said = std::exchange(entry.waiting_reply, std::nullopt);
        if (said && agent::same_words(*said, reply)) {
            log::debug(kAgentHooksLog, "agent '{}': the Stop of a turn that already ended on a poll; not spoken twice", name);
            co_return;
        }
    }
    log::info(kAgentHooksLog, "agent '{}': the session replied on its own", name);
    post_reply(*agents, *agent, reply);
}

}  // namespace parlox::daemon
