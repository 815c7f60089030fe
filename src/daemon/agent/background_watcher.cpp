/*
 * Polls the sessions that go on without a turn, first quickly and then ever more slowly, and
 * sleeps on a channel while there are none. Each round lists the agents under the state lock,
 * waits for a deadline or a wake-up, lists them again and hands them to refresh_activities, which
 * asks the drivers and applies their answers. Those answers change the state that the next round's
 * list is built from, and so decide when polling ends.
 */
#include "daemon/agent/background_watcher.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "daemon/agent/turns.hpp"
#include "runtime/pair.hpp"
#include "runtime/timer.hpp"

namespace parlox::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> names_of(const std::vector<SessionPair>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& [agent, session] : items) names.push_back(agent->name);
    return names;
}

// The lock lasts only while the list is built. Each item holds its own agent pointer and session,
// so the list stays usable after the lock is gone.
runtime::Task<std::vector<SessionPair>> check_items(const SharedAgents& agents) {
    auto locked = co_await agents->state().lock();
    co_return background_check_items(*locked, *agents);
}

}  // namespace

std::vector<SessionPair> background_check_items(const AgentState& state, const AgentContext& agents) {
    std::vector<SessionPair> items;
    for (const auto& agent : agents.agents()) {
        const AgentRuntime* entry = state.find(agent->name);
        // No entry means nothing has changed for this agent in this daemon run, so there is
        // nothing to watch.
        if (!entry || entry->turn) continue;
        if (!entry->background && entry->phase != ipc::AgentPhase::NeedsYou) continue;
        if (auto session = background_session(state, *agent)) items.emplace_back(agent, std::move(*session));
    }
    return items;
}

WatcherClock steady_watcher_clock() {
    return WatcherClock{.now = [] { return Clock::now(); },
                        .sleep_until = [](Clock::time_point at) { return runtime::sleep_until(at); }};
}

runtime::Task<void> background_watcher(SharedAgents agents, runtime::Receiver<std::monostate> wake,
                                       agent::AgentTimings timings, WatcherClock clock) {
    Clock::duration delay = timings.background_first_poll;
    std::vector<std::string> watched;
    // The deadline that a wake-up interrupted, kept until a poll takes place or the list runs
    // empty.
    std::optional<Clock::time_point> earliest;
    for (;;) {
        auto checking = check_items(agents);
        const std::vector<SessionPair> items = co_await std::move(checking);
        if (items.empty()) {
            // Clearing the names makes the next non-empty list count as new, which also puts the
            // delay back to the first poll.
            watched.clear();
            earliest.reset();
            auto waking = wake.recv();
            const std::optional<std::monostate> woken = co_await std::move(waking);
            if (!woken) co_return;
            continue;
        }
        // A different set of agents starts again at the short delay. Only names are compared, so a
        // new session of the same agent does not count as a change.
        if (std::vector<std::string> names = names_of(items); names != watched) {
            watched = std::move(names);
            delay = timings.background_first_poll;
        }
        Clock::time_point deadline = clock.now() + delay;
        // Say the first poll is 2 s: a wake-up 1 s into the wait would give a deadline at 3 s, but
        // the stored one keeps it at 2 s. Without this, frequent wake-ups could put off the poll
        // forever.
        if (earliest && *earliest < deadline) deadline = *earliest;

        auto waking = wake.recv();
        auto sleeping = clock.sleep_until(deadline);
        auto racing = runtime::first_of(std::move(waking), std::move(sleeping));
        auto ended = co_await std::move(racing);
        // Two layers: the outer value says that the wake-up won the race, the inner one is empty
        // when the channel has closed.
        if (ended.a) {
            if (!*ended.a) co_return;
            // A wake-up may bring the next poll closer, never push it back.
            delay = timings.background_first_poll;
            earliest = deadline;
            continue;
        }
        earliest.reset();
        // The set may have changed while the watcher slept.
        auto rechecking = check_items(agents);
        std::vector<SessionPair> now_items = co_await std::move(rechecking);
        auto refreshing = refresh_activities(agents, std::move(now_items));
        (void)co_await std::move(refreshing);
        // With a first poll of 2 s and a longest of 15 s the waits are 2, 4, 8, 15 and then 15 s
        // again.
        delay = std::min<Clock::duration>(delay * 2, timings.background_longest_poll);
    }
}

void start_background_watcher(const SharedAgents& agents, agent::AgentTimings timings) {
    if (!agents || agents->agents().empty()) return;
    // The sender belongs to the context, which the watcher's own task keeps alive. The loop
    // therefore does not end by itself there; the context's stop aborts it with the task group.
    auto wake = agents->take_background_wake();
    if (!wake) return;
    (void)agents->tasks().spawn("agents: background watcher",
                                background_watcher(agents, std::move(*wake), std::move(timings)));
}

}  // namespace parlox::daemon
