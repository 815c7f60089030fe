/*
 * Runs one agent command as a child process and turns what happened into a value.
 * run_claude_command builds the argument list and environment, spawns the child, starts a reader
 * task for each output pipe, waits for the exit under the limit, then gives the readers a short
 * drain. The readers append to one shared buffer pair, and the result is moved out of it after the
 * drain. run_claude sits on top: a child that ran to an exit passes through as output, and the
 * other results become a sentence for the user.
 */
#include "agent/claude/runner.hpp"

#include <algorithm>
#include <span>

#include "agent/process/outcome.hpp"
#include "agent/process/output.hpp"
#include "agent/process/scope.hpp"
#include "runtime/child_process.hpp"
#include "runtime/spawn.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

std::string decoded(std::string bytes) { return utf8::is_valid(bytes) ? std::move(bytes) : utf8::decode_lossy(bytes); }

// What the readers have taken so far; shared so that a reader aborted late
// never points into a finished frame.
struct Captured {
    // Each stream has its own string, so the two readers write to different members and need no
    // order between them.
    std::string out;
    std::string err;
};

// Ends at end of file or at the first read error, and keeps what arrived before it. Reading goes
// on after the cap is reached, since a child writing into a pipe nobody empties would block and
// not exit.
runtime::Task<void> read_all(runtime::ChildPipe pipe, std::shared_ptr<Captured> captured, bool is_err) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto read = pipe.read_some(std::span<char>(buffer.data(), buffer.size()));
        Result<std::size_t> got = co_await std::move(read);
        if (!got || *got == 0) co_return;
        std::string& into = is_err ? captured->err : captured->out;
        // With 16777210 bytes stored, room is 6, so a read of 100 bytes adds 6 and later reads add
        // none. The min keeps the unsigned subtraction from wrapping.
        const std::size_t room = kClaudeOutputCap - std::min(kClaudeOutputCap, into.size());
        into.append(buffer.data(), std::min(room, *got));
    }
}

// The cast cuts toward zero: a limit of 1500 ms reads as "1".
std::string whole_seconds(std::chrono::steady_clock::duration limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::vector<std::string> claude_child_environment(const std::vector<std::string>& environment) {
    std::vector<std::string> kept;
    kept.reserve(environment.size());
    for (const auto& entry : environment) {
        // An entry without "=" is a name as a whole, because substr takes npos as "to the end".
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (utf8::is_valid(name) && is_claude_env_var(name)) continue;
        kept.push_back(entry);
    }
    return kept;
}

// The task holds `setup` and `agent` by reference and reads the drain time after the wait, so both
// must outlive it.
runtime::Task<CommandRun> run_claude_command(const ClaudeSetup& setup, std::string program,
                                             std::vector<std::string> args, const config::ResolvedAgent& agent,
                                             std::chrono::steady_clock::duration limit) {
    runtime::ChildOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back(std::move(program));
    for (auto& arg : args) options.argv.push_back(std::move(arg));
    options.env = claude_child_environment(setup.environment());
    options.cwd = agent.dir;
    options.pipe_stdout = true;
    options.pipe_stderr = true;

    const runtime::Executor ex = co_await runtime::this_executor();
    Result<runtime::AsyncChild> spawned = runtime::AsyncChild::spawn(ex, std::move(options));
    if (!spawned) co_return CommandRun{CommandRun::SpawnFailed{std::move(spawned.error())}};
    runtime::AsyncChild child = std::move(*spawned);

    auto captured = std::make_shared<Captured>();
    // Both readers start before the wait: a child that fills either pipe could otherwise never
    // reach its exit.
    PipeReaders readers(
        runtime::spawn_task(ex, "claude stdout", read_all(std::move(child.stdout_pipe()), captured, false)),
        runtime::spawn_task(ex, "claude stderr", read_all(std::move(child.stderr_pipe()), captured, true)));

    auto exit_wait = child.wait_for(limit);
    Result<ExitStatus> exit = co_await std::move(exit_wait);
    // Whatever is still in the pipes gets the short drain, not the limit.
    auto drained = readers.join_within(setup.timings.claude_output_drain);
    // Awaited ahead of the exit check, so the timeout and failure paths go through the drain too.
    co_await std::move(drained);

    if (!exit) {
        if (exit.error().kind() == ErrorKind::Timeout) co_return CommandRun{CommandRun::TimedOut{}};
        co_return CommandRun{CommandRun::WaitFailed{std::move(exit.error())}};
    }
    // A nonzero exit is still an Output, with success false; judging it is left to the caller.
    co_return CommandRun{
        CommandRun::Output{decoded(std::move(captured->out)), decoded(std::move(captured->err)), exit->success()}};
}

std::string command_failure_text(const config::ResolvedAgent& agent, const std::vector<std::string>& args,
                                 std::chrono::steady_clock::duration limit, const CommandRun& run) {
    const std::string prefix = "Agent '" + agent.name + "': ";
    if (std::holds_alternative<CommandRun::TimedOut>(run.value)) {
        // Just the first argument is quoted: for the command `claude`, {"stop", "ab1"} and 20 s
        // the text says "`claude stop` did not finish in 20 seconds".
        const std::string first = args.empty() ? std::string() : args.front();
        return prefix + "`" + agent.command + " " + first + "` did not finish in " + whole_seconds(limit) +
               " seconds";
    }
    if (const auto* failed = std::get_if<CommandRun::WaitFailed>(&run.value)) {
        return prefix + "`" + agent.command + "` failed: " + failed->error.full_text();
    }
    if (const auto* failed = std::get_if<CommandRun::SpawnFailed>(&run.value)) {
        // The missing folder first, whatever the spawn said.
        return launch_failure_text(agent, "Claude Code", failed->error);
    }
    return prefix + "`" + agent.command + "` ran";
}

runtime::Task<ClaudeOutput> run_claude(const ClaudeSetup& setup, const config::ResolvedAgent& agent,
                                       std::vector<std::string> args, std::chrono::steady_clock::duration limit) {
    // `args` is copied here, not moved, because the failure text below still needs its first
    // element.
    auto running = run_claude_command(setup, agent.command, args, agent, limit);
    CommandRun run = co_await std::move(running);
    if (auto* output = std::get_if<CommandRun::Output>(&run.value)) co_return std::move(*output);
    co_return std::unexpected(command_failure_text(agent, args, limit, run));
}

}  // namespace parlox::agent
