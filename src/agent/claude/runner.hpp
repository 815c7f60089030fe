#pragma once

// Every Claude Code subcommand, and the start of a background run, goes
// through one runner: a child with a time limit, the daemon's environment
// without the markers of an enclosing session, both outputs captured, and
// the user's texts for a run that did not happen.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/process/driver.hpp"
#include "agent/process/systemctl.hpp"
#include "config/agent_config.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::agent {

// What the Claude Code side reaches outside itself; tests point it at fakes.
struct ClaudeSetup {
    // Transcript reads run here; it outlives every call.
    runtime::BlockingPool* pool = nullptr;
    // The environment children start from ("NAME=value").
    EnvironmentSource environment = process_environment;
    // CLAUDE_CONFIG_DIR and HOME.
    EnvLookup env = process_env_lookup();
    // systemd-run for scoped launches.
    ServiceTools tools;
    AgentTimings timings;
};

// Kept of each output stream; the rest is read and dropped.
inline constexpr std::size_t kClaudeOutputCap = 16 * 1024 * 1024;

struct CommandRun {
    // Both streams decoded (U+FFFD for bad bytes), untrimmed.
    struct Output {
        std::string out;
        std::string err;
        bool success = false;  // exit status 0
        bool operator==(const Output&) const = default;
    };
    struct SpawnFailed {
        Error error;
    };
    struct WaitFailed {
        Error error;
    };
    struct TimedOut {};

    using Value = std::variant<Output, SpawnFailed, WaitFailed, TimedOut>;
    Value value;
};

// `program` with `args` in the agent's folder under `limit`. At the limit,
// or when the caller drops the run, the child's process group is killed.
// Once the child has exited its pipes are read for at most the setup's
// drain time: a background service that inherited them would otherwise keep
// the run open until the limit.
runtime::Task<CommandRun> run_claude_command(const ClaudeSetup& setup, std::string program,
                                             std::vector<std::string> args, const config::ResolvedAgent& agent,
                                             std::chrono::steady_clock::duration limit);

using ClaudeOutput = std::expected<CommandRun::Output, std::string>;

// The agent's command with `args`; a run that did not happen becomes its text.
runtime::Task<ClaudeOutput> run_claude(const ClaudeSetup& setup, const config::ResolvedAgent& agent,
                                       std::vector<std::string> args, std::chrono::steady_clock::duration limit);

// "Agent '<name>': …" for a run other than Output.
std::string command_failure_text(const config::ResolvedAgent& agent, const std::vector<std::string>& args,
                                 std::chrono::steady_clock::duration limit, const CommandRun& run);

// The children's environment: `environment` without the names that
// is_claude_env_var accepts (names that are not UTF-8 stay).
std::vector<std::string> claude_child_environment(const std::vector<std::string>& environment);

}  // namespace parlox::agent
