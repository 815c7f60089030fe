/*
 * Starts sh children with piped outputs and hands their pipes and exit to the turn waiter, so
 * tests get a TurnExit from a real process. A fixture run goes from run_fixture through start_sh
 * and wait_for_child into wait_turn_process, all under one 30 second limit. Events go to the
 * caller's sink meanwhile, and drain collects them afterwards without waiting. A child that cannot
 * start or a run that does not end in time throws.
 */
#include "turn_fixture.hpp"

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "runtime/timeout.hpp"

namespace parlox::agent::testing {

using namespace std::chrono_literals;

std::filesystem::path fixture_path(const std::string& script) {
    return std::filesystem::path(PARLOX_AGENT_FIXTURES) / script;
}

config::ResolvedAgent test_agent(config::Harness harness, std::string name, config::Permissions permissions,
                                 std::string instruction, std::vector<std::string> args) {
    config::ResolvedAgent agent;
    agent.name = std::move(name);
    // The folder has to exist: launch_failure_text blames a missing dir before it blames a missing
    // program.
    agent.dir = std::filesystem::temp_directory_path();
    agent.command = std::string(config::harness_name(harness));
    agent.harness = harness;
    agent.permissions = permissions;
    agent.instruction = std::move(instruction);
    agent.args = std::move(args);
    return agent;
}

runtime::AsyncChild start_sh(runtime::Executor ex, std::vector<std::string> args, bool pipe_stdin) {
    // The arguments follow the program name, so {"-c", "true"} runs as `sh -c true`.
    std::vector<std::string> argv{"sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = runtime::AsyncChild::spawn(ex, runtime::ChildOptions{.argv = std::move(argv),
                                                                      .pipe_stdin = pipe_stdin,
                                                                      .pipe_stdout = true,
                                                                      .pipe_stderr = true});
    if (!child) throw std::runtime_error(child.error().full_text());
    return std::move(*child);
}

// Takes both output pipes out of the child, so it can be called once per child; stdin stays with
// the child for the test to close. The harness is kept as a pointer and must outlive the waiter.
// child.wait() is called only when no `exit` is given.
TurnWait wait_for_child(runtime::Executor ex, runtime::AsyncChild& child, const ProcessHarness& harness,
                        TurnSink sink, const AgentSession& effective, std::optional<runtime::Task<ExitResult>> exit) {
    // Built in place: moving a task onto another one leaks the other's frame.
    return TurnWait{
        .executor = ex,
        .stdout_pipe = std::move(child.stdout_pipe()),
        .stderr_pipe = std::move(child.stderr_pipe()),
        .exit = exit ? std::move(*exit) : child.wait(),
        .tally = TurnTally(effective),
        .sink = std::move(sink),
        .harness = &harness,
        .agent_name = "coder",
    };
}

namespace {

runtime::Task<FixtureRun> run(runtime::Executor ex, const ProcessHarness& harness, std::vector<std::string> args,
                              TurnSink sink, AgentSession effective) {
    // Taken before the spawn, so `took` includes the start of sh.
    const auto started = std::chrono::steady_clock::now();
    // The child lives in this coroutine's frame until the waiter has ended.
    auto child = start_sh(ex, std::move(args));
    auto waited = wait_turn_process(wait_for_child(ex, child, harness, std::move(sink), effective));
    TurnExit exit = co_await std::move(waited);
    co_return FixtureRun{std::move(exit), std::chrono::steady_clock::now() - started};
}

}  // namespace

FixtureRun run_fixture(runtime::Runtime& rt, const ProcessHarness& harness, const std::string& script,
                       std::vector<std::string> args, const TurnSink& sink, const AgentSession& effective) {
    // The script path comes first, so sh runs it and the other arguments become $1, $2 and so on.
    args.insert(args.begin(), fixture_path(script).string());
    auto limited = runtime::with_timeout(30s, run(rt.executor(), harness, std::move(args), sink, effective));
    auto outcome = rt.block_on(std::move(limited));
    if (!outcome) throw std::runtime_error("the fixture " + script + " did not end: " + outcome.error().full_text());
    return std::move(*outcome);
}

std::vector<TurnEvent> drain(runtime::Receiver<TurnEvent>& events) {
    std::vector<TurnEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
}

}  // namespace parlox::agent::testing
