#pragma once

// Runs one of the sh fixtures under tests/agent/fixtures as a turn child and
// hands its output to the waiter, as the process driver does.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/driver.hpp"
#include "agent/process/harness.hpp"
#include "agent/process/outcome.hpp"
#include "config/agent_config.hpp"
#include "agent/process/output.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"

namespace parlox::agent::testing {

std::filesystem::path fixture_path(const std::string& script);

// An agent working in an existing folder, with the harness's own program.
config::ResolvedAgent test_agent(config::Harness harness = config::Harness::Codex, std::string name = "coder",
                                 config::Permissions permissions = config::Permissions::Auto,
                                 std::string instruction = {}, std::vector<std::string> args = {});

// `sh <args…>` with both outputs piped (and its input, when asked); throws
// when it cannot start.
runtime::AsyncChild start_sh(runtime::Executor ex, std::vector<std::string> args, bool pipe_stdin = false);

// The waiter's inputs for that child as the driver gives them: its pipes, its
// exit (or `exit` in its place), a tally of `effective`, the agent "coder".
TurnWait wait_for_child(runtime::Executor ex, runtime::AsyncChild& child, const ProcessHarness& harness,
                        TurnSink sink, const AgentSession& effective = {},
                        std::optional<runtime::Task<ExitResult>> exit = std::nullopt);

struct FixtureRun {
    TurnExit exit;
    std::chrono::steady_clock::duration took{};  // from the start to the waiter's end
};

// `sh <fixture> <args…>` with both outputs piped, waited for with a limit.
FixtureRun run_fixture(runtime::Runtime& rt, const ProcessHarness& harness, const std::string& script,
                       std::vector<std::string> args, const TurnSink& sink, const AgentSession& effective = {});

// Every event received so far.
std::vector<TurnEvent> drain(runtime::Receiver<TurnEvent>& events);

}  // namespace parlox::agent::testing
