#pragma once

// The driver of the programs that run one child per turn (Codex, Copilot,
// OpenCode): the child starts in a transient scope of the user manager when
// it can, directly when it cannot; the prompt goes to its standard input,
// its JSON lines are read into the turn's tally, and its end makes the
// turn's outcome. A stop interrupts, terminates, then kills everything the
// turn started.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/driver.hpp"
#include "agent/process/harness.hpp"
#include "agent/process/outcome.hpp"
#include "agent/process/sweep.hpp"
#include "agent/process/turn_scope.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

// The scope unit of one turn; `expand_flag` asks systemd-run not to expand
// "$" in the arguments (254 and later).
struct UnitChoice {
    std::string unit;
    bool expand_flag = true;
    bool operator==(const UnitChoice&) const = default;
};

// "<prefix><agent name, at most 64 characters>-<8 random hex digits>.scope",
// or none when the sweeper has no prefix.
std::optional<std::string> scope_unit_name(const ScopeSweeper& sweeper, std::string_view agent_name);

// Whether a start that printed nothing on stdout is tried again: without
// the expand flag (systemd-run older than 254) or without a scope.
enum class ScopeRetry { None, WithoutExpandFlag, WithoutUnit };
ScopeRetry scope_fallback(const std::optional<UnitChoice>& unit, const TurnExit& exit);

// The daemon's environment as "NAME=value" entries, read at each start.
using EnvironmentSource = std::function<std::vector<std::string>()>;
std::vector<std::string> process_environment();

namespace detail {
struct ProcessDriverCore;
}

class ProcessDriver final : public HarnessDriver {
public:
    // Turn children are spawned on `executor`'s loop thread: they get SIGINT
    // when it ends.
    ProcessDriver(runtime::Executor executor, std::shared_ptr<const ProcessHarness> harness,
                  std::shared_ptr<ScopeSweeper> sweeper, EnvironmentSource environment = process_environment);
    ~ProcessDriver() override;
    ProcessDriver(const ProcessDriver&) = delete;
    ProcessDriver& operator=(const ProcessDriver&) = delete;

    runtime::Task<TurnOutcome> run_turn(std::shared_ptr<const config::ResolvedAgent> agent, AgentSession session,
                                        TurnRequest turn, TurnChannels channels) override;
    runtime::Task<TurnOutcome> recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                            AgentSession session, TurnRequest turn, TurnChannels channels) override;
    runtime::Task<DriverStatus> stop_turn(const config::ResolvedAgent& agent, const AgentSession& session) override;
    void forget_session(const AgentSession& session) override;
    bool owns_hook_event(const json::Value& event, const std::optional<std::string>& session_id) const override;
    runtime::Task<ActivityResult> session_activity(const config::ResolvedAgent& agent,
                                                   const AgentSession& session) override;
    runtime::Task<std::vector<ActivityResult>> session_activities(std::vector<SessionQuery> items) override;
    runtime::Task<HookReaction> idle_hook_event(const json::Value& event, const AgentSession& session) override;

    // Stops every running turn with the escalating stop, within `deadline`;
    // starts no child afterwards. What is left at the deadline is killed
    // with its group.
    runtime::Task<void> stop(std::chrono::steady_clock::time_point deadline);

    // The agent's registered turn child, if any.
    std::shared_ptr<TurnProcess> running_turn(std::string_view agent) const;

private:
    std::shared_ptr<detail::ProcessDriverCore> core_;
};

}  // namespace parlox::agent
