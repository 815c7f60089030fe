#pragma once

// The Claude Code driver behind the common driver interface: turns run as
// background sessions, everything else asks `claude` or the transcript.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/claude/runner.hpp"
#include "agent/claude/tracker.hpp"
#include "agent/driver.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace parlox::agent {

class ClaudeHarnessDriver final : public HarnessDriver {
public:
    ClaudeHarnessDriver(runtime::Executor executor, const std::filesystem::path& hook_program,
                        const std::filesystem::path& socket_path, std::shared_ptr<const ClaudeSetup> setup);

    runtime::Task<TurnOutcome> run_turn(std::shared_ptr<const config::ResolvedAgent> agent, AgentSession session,
                                        TurnRequest turn, TurnChannels channels) override;
    runtime::Task<TurnOutcome> recover_turn(std::shared_ptr<const config::ResolvedAgent> agent, AgentSession session,
                                            TurnRequest turn, TurnChannels channels) override;
    runtime::Task<DriverStatus> stop_turn(const config::ResolvedAgent& agent, const AgentSession& session) override;
    void forget_session(const AgentSession& session) override;
    bool owns_hook_event(const json::Value& event, const std::optional<std::string>& session_id) const override;
    runtime::Task<ActivityResult> session_activity(const config::ResolvedAgent& agent,
                                                   const AgentSession& session) override;
    runtime::Task<std::vector<ActivityResult>> session_activities(std::vector<SessionQuery> items) override;
    runtime::Task<HookReaction> idle_hook_event(const json::Value& event, const AgentSession& session) override;

    // At shutdown: no more launches, and those under way are aborted
    // (their children's groups killed) and waited for until `deadline`.
    runtime::Task<void> stop(std::chrono::steady_clock::time_point deadline);

    ClaudeDriver& record() { return driver_; }

private:
    ClaudeDriver driver_;
};

}  // namespace parlox::agent
