#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/driver.hpp"
#include "runtime/watch.hpp"

namespace parlox::testing {

// A driver whose turns follow a script: events reported at the start, an
// optional wait until the test releases the turn (hook events routed to it
// meanwhile are kept), events reported at the end, then the outcome. Every
// call is recorded. Safe to drive from the test's thread while the loop runs.
class FakeHarnessDriver final : public agent::HarnessDriver {
public:
    struct Script {
        std::vector<agent::TurnEvent> events;
        bool hold = false;
        std::vector<agent::TurnEvent> events_at_end;
        agent::TurnOutcome outcome = agent::TurnOutcome::Replied{"Done."};
    };
    struct Call {
        std::string op;  // "run_turn", "recover_turn", "session_activity", "idle_hook_event", ...
        std::string agent;
        agent::AgentSession session;
        std::string prompt;
    };

    // The next turn's script; without one a turn replies "Done." at once.
    void push_turn(Script script);
    // Lets the oldest held turn go on.
    void release();
    // Reported through the sink of the latest turn.
    void report(agent::TurnEvent event);
    void set_activity(agent::ActivityResult activity);
    void set_idle_reaction(agent::HookReaction reaction);
    // Default: the event's "session_id" string equals the session id.
    void set_owner(std::function<bool(const json::Value&, const std::optional<std::string>&)> owns);

    std::vector<Call> calls();
    std::vector<std::string> ops();
    // Waits until `op` was called at least `n` times in all.
    bool wait_for(const std::string& op, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Hook events the held turns received, in order.
    std::vector<agent::HookMessage> hooks();
    bool wait_for_hooks(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    runtime::Task<agent::TurnOutcome> run_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                               agent::AgentSession session, agent::TurnRequest turn,
                                               agent::TurnChannels channels) override;
    runtime::Task<agent::TurnOutcome> recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                   agent::AgentSession session, agent::TurnRequest turn,
                                                   agent::TurnChannels channels) override;
    runtime::Task<agent::DriverStatus> stop_turn(const config::ResolvedAgent& agent,
                                                 const agent::AgentSession& session) override;
    void forget_session(const agent::AgentSession& session) override;
    bool owns_hook_event(const json::Value& event, const std::optional<std::string>& session_id) const override;
    runtime::Task<agent::ActivityResult> session_activity(const config::ResolvedAgent& agent,
                                                          const agent::AgentSession& session) override;
    runtime::Task<std::vector<agent::ActivityResult>> session_activities(
        std::vector<agent::SessionQuery> items) override;
    runtime::Task<agent::HookReaction> idle_hook_event(const json::Value& event,
                                                       const agent::AgentSession& session) override;

private:
    runtime::Task<agent::TurnOutcome> turn(std::string op, std::shared_ptr<const config::ResolvedAgent> agent,
                                           agent::AgentSession session, agent::TurnRequest request,
                                           agent::TurnChannels channels);
    void record(Call call);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Script> scripts_;
    std::vector<Call> calls_;
    std::vector<agent::HookMessage> hooks_;
    std::optional<agent::TurnSink> latest_sink_;
    agent::ActivityResult activity_ = agent::Activity::Idle;
    agent::HookReaction reaction_ = agent::HookReaction::Ignored{};
    std::function<bool(const json::Value&, const std::optional<std::string>&)> owns_;
    std::uint64_t held_ = 0;
    runtime::Watch<std::uint64_t> released_{0};
};

}  // namespace parlox::testing
