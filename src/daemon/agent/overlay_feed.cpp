/*
 * Keeps the overlay's row list in step with agent events and with the voice activity.
 * agent_overlay_feed owns the model and loops: it publishes the rows, applies a queued event if
 * there is one, and otherwise waits for an event, an activity change or the model's next deadline.
 * Since publishing comes first in the loop, each change shows on the following pass. The feed ends
 * when either source closes.
 */
#include "daemon/agent/overlay_feed.hpp"

#include <chrono>

#include "daemon/agent/context.hpp"
#include "daemon/context.hpp"
#include "runtime/pair.hpp"
#include "runtime/timer.hpp"

namespace parlox::daemon {
namespace {

// Which of the feed's sources woke it.
struct Woken {
    std::optional<AgentOverlayEvent> event;
    bool events_closed = false;
};

runtime::Task<Woken> next_event(runtime::Receiver<AgentOverlayEvent>& events) {
    auto receiving = events.recv();
    std::optional<AgentOverlayEvent> event = co_await std::move(receiving);
    Woken w;
    // recv gives no event once the channel is closed, which the feed takes as its end.
    w.events_closed = !event;
    w.event = std::move(event);
    co_return w;
}

runtime::Task<void> activity_changed(runtime::Watch<AgentActivity>::Receiver& activity) {
    auto changing = activity.changed();
    co_await std::move(changing);
}

// The activity change, or the deadline when there is one.
runtime::Task<void> activity_or_deadline(runtime::Watch<AgentActivity>::Receiver& activity,
                                         std::optional<std::chrono::steady_clock::duration> sleep) {
    // Without a deadline nothing in the model changes with time alone, so no timer is needed.
    if (!sleep) {
        co_await activity_changed(activity);
        co_return;
    }
    auto racing = runtime::first_of(activity_changed(activity), runtime::sleep_for(*sleep));
    (void)co_await std::move(racing);
}

}  // namespace

std::optional<std::pair<std::string, agent::RowKind>> overlay_highlight_of(const AgentActivity& activity) {
    if (!activity) return std::nullopt;
    switch (activity->second) {
    case ActivityState::Idle: return std::nullopt;
    case ActivityState::Recording: return std::pair{activity->first, agent::RowKind::Recording};
    case ActivityState::Transcribing: return std::pair{activity->first, agent::RowKind::Transcribing};
    case ActivityState::Synthesizing:
    // Synthesizing shares the Speaking row, so moving from one to the other leaves the highlight's
    // kind as it is.
    case ActivityState::Speaking: return std::pair{activity->first, agent::RowKind::Speaking};
    }
    return std::nullopt;
}

runtime::Task<void> agent_overlay_feed(OverlayFeedSetup setup) {
    const SteadyClock clock = setup.clock ? setup.clock : SteadyClock([] { return std::chrono::steady_clock::now(); });
    agent::AgentOverlayModel model = agent::new_overlay_model(setup.agents);
    for (;;) {
        // Read once per pass, so the rows and the sleep are worked out for the same moment. A
        // deadline 300 ms ahead gives a sleep of 300 ms; one already past gives zero, not a
        // negative time.
        const SteadyInstant now = clock();
        (void)publish_agent_overlay(setup.list, agent::overlay_rows(model, now));
        std::optional<std::chrono::steady_clock::duration> sleep;
        if (const auto deadline = agent::next_overlay_deadline(model, now))
            sleep = std::max(std::chrono::steady_clock::duration::zero(), *deadline - now);

        // Queued events first: nothing waits while one is ready.
        if (auto ready = setup.events.try_recv()) {
            // Back to the top, so the rows are published after each queued event and not once for
            // a batch.
            agent::apply_overlay_event(model, *ready);
            continue;
        }
        auto waiting = runtime::first_of(next_event(setup.events), activity_or_deadline(setup.activity, sleep));
        auto woken = co_await std::move(waiting);
        if (woken.a) {
            if (woken.a->events_closed) co_return;
            agent::apply_overlay_event(model, *woken.a->event);
        }
        if (setup.activity.is_closed()) co_return;
        // The activity is checked even when an event ended the wait, so a change that came at the
        // same time is taken in on this pass. A deadline also lands here and sets the highlight
        // again from the current activity.
        if (setup.activity.has_changed() || woken.b) {
            const AgentActivity activity = setup.activity.get_and_update();
            agent::set_overlay_highlight(model, overlay_highlight_of(activity), clock());
        }
    }
}

void start_agent_overlay_feed(DaemonContext& ctx) {
    if (!ctx.agents || ctx.agents->agents().empty()) return;
    auto events = ctx.agents->take_overlay_events();
    // Without a receiver to take there is nothing to feed from, and no task is started.
    if (!events) return;
    std::vector<std::string> names;
    for (const auto& a : ctx.agents->agents()) names.push_back(a->name);
    const SharedAgents agents = ctx.agents;
    // The agents' clock: the events' times come from it.
    SteadyClock clock = [weak = std::weak_ptr<AgentContext>(agents)] {
        // The clock lives inside the feed's task, where a shared pointer would keep the
        // AgentContext alive as long as the feed runs. Once the context is gone, the steady clock
        // stands in.
        const auto a = weak.lock();
        return a ? a->now() : std::chrono::steady_clock::now();
    };
    (void)agents->tasks().spawn("agent overlay feed",
                                agent_overlay_feed(OverlayFeedSetup{std::move(names), ctx.agent_overlay_list,
                                                                    std::move(*events),
                                                                    ctx.publisher.agent.subscribe(), std::move(clock)}));
}

}  // namespace parlox::daemon
