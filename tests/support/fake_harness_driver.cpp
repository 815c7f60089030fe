/*
 * An agent driver that plays scripted turns and records what it is asked. Each turn takes the next
 * script from a queue, reports its events, may wait for release(), and ends with the scripted
 * outcome. Tests queue scripts and set answers beforehand, then follow progress through the wait
 * functions. The queue, log, answers and latest sink share mutex_, and changed_ is notified for
 * each new call or hook.
 */
#include "support/fake_harness_driver.hpp"

#include "runtime/pair.hpp"

namespace parlox::testing {

// Scripts are used up in the order pushed, one per turn, whether it is run or recovered. A turn
// that finds the queue empty plays a default Script.
void FakeHarnessDriver::push_turn(Script script) {
    std::lock_guard lk(mutex_);
    scripts_.push_back(std::move(script));
}

// Adds one to a running count instead of setting a flag, so each call frees one more held turn. A
// release made before the turn starts still counts, and that turn then does not wait.
void FakeHarnessDriver::release() {
    released_.send_if_modified([](std::uint64_t& n) {
        ++n;
        return true;
    });
}

// Goes to the sink of the turn started last, and does nothing before the first turn. The sink is
// copied out so that reporting happens without the lock held.
void FakeHarnessDriver::report(agent::TurnEvent event) {
    std::optional<agent::TurnSink> sink;
    {
        std::lock_guard lk(mutex_);
        sink = latest_sink_;
    }
    if (sink) sink->report(std::move(event));
}

void FakeHarnessDriver::set_activity(agent::ActivityResult activity) {
    std::lock_guard lk(mutex_);
    activity_ = std::move(activity);
}

void FakeHarnessDriver::set_idle_reaction(agent::HookReaction reaction) {
    std::lock_guard lk(mutex_);
    reaction_ = std::move(reaction);
}

void FakeHarnessDriver::set_owner(std::function<bool(const json::Value&, const std::optional<std::string>&)> owns) {
    std::lock_guard lk(mutex_);
    owns_ = std::move(owns);
}

std::vector<FakeHarnessDriver::Call> FakeHarnessDriver::calls() {
    std::lock_guard lk(mutex_);
    return calls_;
}

std::vector<std::string> FakeHarnessDriver::ops() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.op);
    return out;
}

// Counts all matching calls since the driver was made, not since this wait began, so it returns
// true at once if they are already there. False means the limit passed first.
bool FakeHarnessDriver::wait_for(const std::string& op, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, limit, [&] {
        std::size_t seen = 0;
        for (const auto& c : calls_) seen += c.op == op ? 1 : 0;
        return seen >= n;
    });
}

std::vector<agent::HookMessage> FakeHarnessDriver::hooks() {
    std::lock_guard lk(mutex_);
    return hooks_;
}

bool FakeHarnessDriver::wait_for_hooks(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, limit, [&] { return hooks_.size() >= n; });
}

// The condition is shared with wait_for_hooks(), so both kinds of waiter wake and check their own
// count again.
void FakeHarnessDriver::record(Call call) {
    std::lock_guard lk(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

runtime::Task<agent::TurnOutcome> FakeHarnessDriver::turn(std::string op,
                                                          std::shared_ptr<const config::ResolvedAgent> agent,
                                                          agent::AgentSession session, agent::TurnRequest request,
                                                          agent::TurnChannels channels) {
    Script script;
    std::uint64_t ticket = 0;
    {
        // Script, sink and ticket are taken under one lock, so turns that start together get their
        // tickets in the order of their scripts.
        std::lock_guard lk(mutex_);
        if (!scripts_.empty()) {
            script = std::move(scripts_.front());
            scripts_.pop_front();
        }
        latest_sink_ = channels.sink;
        if (script.hold) ticket = ++held_;
    }
    // The events go out before the call is recorded, so once wait_for("run_turn") succeeds they
    // have been reported and report() can reach this turn's sink.
    for (auto& e : script.events) channels.sink.report(std::move(e));
    record({op, agent->name, session, request.prompt});
    if (script.hold) {
        auto released = released_.subscribe();
        bool hooks_open = true;
        // Two held turns get tickets 1 and 2: the first release() makes the count 1 and frees only
        // ticket 1, the second frees ticket 2. The count is read again after every wake, so a
        // release meant for an earlier turn just goes round the loop.
        while (released_.get() < ticket) {
            // Once the hook channel has ended, only the release is awaited; a receive on the ended
            // channel would keep finishing at once and spin the loop.
            if (!hooks_open) {
                auto changing = released.changed();
                co_await std::move(changing);
                continue;
            }
            auto receiving = channels.hooks.recv();
            auto changing = released.changed();
            auto racing = runtime::first_of(std::move(receiving), std::move(changing));
            auto next = co_await std::move(racing);
            // The outer optional says that the receive finished, the inner one that it brought a
            // message. An empty inner one marks the end of the channel.
            if (next.a && *next.a) {
                std::lock_guard lk(mutex_);
                hooks_.push_back(std::move(**next.a));
                changed_.notify_all();
            } else if (next.a) {
                hooks_open = false;
            }
        }
    }
    // For a held turn these come only after its release, just before the outcome.
    for (auto& e : script.events_at_end) channels.sink.report(std::move(e));
    co_return script.outcome;
}

// Not a coroutine itself: the arguments are moved into turn(), whose frame owns them for as long
// as the turn runs.
runtime::Task<agent::TurnOutcome> FakeHarnessDriver::run_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                              agent::AgentSession session, agent::TurnRequest turn_request,
                                                              agent::TurnChannels channels) {
    return turn("run_turn", std::move(agent), std::move(session), std::move(turn_request), std::move(channels));
}

runtime::Task<agent::TurnOutcome> FakeHarnessDriver::recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                                  agent::AgentSession session,
                                                                  agent::TurnRequest turn_request,
                                                                  agent::TurnChannels channels) {
    return turn("recover_turn", std::move(agent), std::move(session), std::move(turn_request), std::move(channels));
}

runtime::Task<agent::DriverStatus> FakeHarnessDriver::stop_turn(const config::ResolvedAgent& agent,
                                                                const agent::AgentSession& session) {
    record({"stop_turn", agent.name, session, {}});
    co_return agent::DriverStatus{};
}

void FakeHarnessDriver::forget_session(const agent::AgentSession& session) { record({"forget_session", {}, session, {}}); }

bool FakeHarnessDriver::owns_hook_event(const json::Value& event, const std::optional<std::string>& session_id) const {
    // The predicate from set_owner() is called with the lock held, so it must not call back into
    // driver methods that take it. Without one, an event belongs here only if it is an object
    // whose session_id is a string equal to the given id; a missing id on either side means no.
    std::lock_guard lk(mutex_);
    if (owns_) return owns_(event, session_id);
    const json::Value* id = event.is_object() ? event.find("session_id") : nullptr;
    return id && id->is_string() && session_id && id->as_string() == *session_id;
}

runtime::Task<agent::ActivityResult> FakeHarnessDriver::session_activity(const config::ResolvedAgent& agent,
                                                                         const agent::AgentSession& session) {
    // record() takes the lock and lets it go again, so it has to come before the lock below.
    record({"session_activity", agent.name, session, {}});
    std::lock_guard lk(mutex_);
    co_return activity_;
}

runtime::Task<std::vector<agent::ActivityResult>> FakeHarnessDriver::session_activities(
    std::vector<agent::SessionQuery> items) {
    // The agents asked, joined by ",".
    std::string names;
    // Agents a and b are logged as one call named "a,b"; an empty list logs an empty name.
    for (const auto& item : items) names += (names.empty() ? "" : ",") + item.agent->name;
    record({"session_activities", names, {}, {}});
    std::lock_guard lk(mutex_);
    // The one answer from set_activity() is repeated for each item, so the result has the length
    // of the query.
    co_return std::vector<agent::ActivityResult>(items.size(), activity_);
}

runtime::Task<agent::HookReaction> FakeHarnessDriver::idle_hook_event(const json::Value&,
                                                                      const agent::AgentSession& session) {
    // The event's content is ignored; only the session is logged, and the answer is whatever
    // set_idle_reaction() stored last.
    record({"idle_hook_event", {}, session, {}});
    std::lock_guard lk(mutex_);
    co_return reaction_;
}

}  // namespace parlox::testing
