/*
 * Answers the harness driver interface without running anything: a turn, new or recovered, ends at
 * once in the same failure, and the session queries report an idle agent. The driver keeps no
 * state, so its calls can come in any order and nothing carries over between them.
 */
#include "daemon/agent/unbuilt_claude.hpp"

namespace parlox::daemon {
namespace {

class UnbuiltClaudeDriver final : public agent::HarnessDriver {
public:
    runtime::Task<agent::TurnOutcome> run_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                               agent::AgentSession, agent::TurnRequest,
                                               agent::TurnChannels) override {
        // The coroutine's frame holds the shared pointer, so the config stays alive until its name
        // has been copied into the message.
        co_return failure(*agent);
    }
    runtime::Task<agent::TurnOutcome> recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                   agent::AgentSession, agent::TurnRequest,
                                                   agent::TurnChannels) override {
        // A recovered turn gets an outcome as well, so whoever follows it is not left waiting.
        co_return failure(*agent);
    }
    runtime::Task<agent::DriverStatus> stop_turn(const config::ResolvedAgent&, const agent::AgentSession&) override {
        co_return agent::DriverStatus{};
    }
    void forget_session(const agent::AgentSession&) override {}
    bool owns_hook_event(const json::Value&, const std::optional<std::string>&) const override { return false; }
    runtime::Task<agent::ActivityResult> session_activity(const config::ResolvedAgent&,
                                                          const agent::AgentSession&) override {
        co_return agent::Activity::Idle;
    }
    runtime::Task<std::vector<agent::ActivityResult>> session_activities(
        std::vector<agent::SessionQuery> items) override {
        // One result for each query, so that a caller can match the two by index: three items give
        // three Idle, an empty list gives an empty vector.
        co_return std::vector<agent::ActivityResult>(items.size(), agent::ActivityResult(agent::Activity::Idle));
    }
    runtime::Task<agent::HookReaction> idle_hook_event(const json::Value&, const agent::AgentSession&) override {
        co_return agent::HookReaction::Ignored{};
    }

private:
    static agent::TurnOutcome failure(const config::ResolvedAgent& agent) {
        return agent::TurnOutcome::Failure{"Agent '" + agent.name +
                                           "': Claude Code agents are not built into parloxd yet."};
    }
};

}  // namespace

std::shared_ptr<agent::HarnessDriver> make_unbuilt_claude_driver() { return std::make_shared<UnbuiltClaudeDriver>(); }

}  // namespace parlox::daemon
