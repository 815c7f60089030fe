/*
 * Runs one child process per agent turn and turns its exit and output into the turn's outcome. A
 * turn sweeps old scopes, stops whatever child the agent still has registered, builds the command
 * off the loop thread, then starts the child through systemd-run or directly, falling back step by
 * step when no scope can be had. The coroutines share one core, held by shared_ptr, with the table
 * of running children and the group of background jobs. A child is registered in that table before
 * the stopped flag is read, and a guard releases it however the wait ends. Shutdown first forbids
 * new starts, then stops the registered children, then aborts the jobs still open at the deadline.
 */
#include "agent/process/driver.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/process/output.hpp"
#include "agent/process/scope.hpp"
#include "agent/random_bytes.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/child_process.hpp"
#include "runtime/task_group.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace parlox::agent {

namespace {

constexpr const char* kProcessDriverLog = "parloxd::agent";
// Counted in decoded characters, not bytes, so the cut does not fall inside a UTF-8 sequence.
constexpr std::size_t kUnitNameChars = 64;

// NAME=value in place of any entry of that name.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    // The "=" belongs to the compared prefix: setting PWD erases "PWD=/a" and a second "PWD=/b",
    // but keeps "PWDX=1". Erasing before appending leaves exactly one entry of the name.
    std::string entry = std::string(name) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(entry); });
    entry += value;
    env.push_back(std::move(entry));
}

// The prompt goes in beside the reading of the output, so a child that
// prints before it reads never blocks on us.
runtime::Task<void> write_prompt(pid_t pid, runtime::ChildPipe input, std::string prompt) {
    // The pipe and the prompt are owned by this coroutine, because it runs on as a background job
    // after launch_turn has returned.
    auto writing = input.write_all(prompt);
    const Status written = co_await std::move(writing);
    // A failed write does not fail the turn: the outcome is made from the child's exit and output,
    // so this is a debug line.
    if (!written) log::debug(kProcessDriverLog, "turn process {}: the prompt was not written: {}", pid, written.error().full_text());
    // Closing gives the child its end of file, also after a failed write; a program that reads its
    // input to the end would otherwise keep waiting.
    input.close();
}

// The escalating stop of a turn at the driver's stop.
runtime::Task<void> stop_at_shutdown(std::shared_ptr<TurnProcess> process, std::string agent, std::string display,
                                     std::shared_ptr<RunningTurns> running, StopWaits waits) {
    // The text that comes back tells what went wrong with the stop. The table entry goes either
    // way, and only if it still holds this very process.
    auto stopping = stop_turn_scope(process, waits);
    const std::optional<std::string> text = co_await std::move(stopping);
    if (text) log::warn(kProcessDriverLog, "agent '{}': {}: {}", agent, display, *text);
    running->remove_if_same(agent, process.get());
}

// Once the program has exited and its output is read, what it left in its
// group (a grandchild still holding the pipes, a job put in the background)
// ends with the turn.
runtime::Task<void> end_leftovers(std::shared_ptr<TurnProcess> process, std::string agent, StopWaits waits,
                                  std::chrono::steady_clock::duration poll) {
    // The reference stays valid across the suspensions because the shared_ptr parameter lives in
    // the coroutine's frame.
    TurnProcess& p = *process;
    // The descendants are looked up again at each check, since what is left may have started more
    // processes since the last one.
    const auto ended = [&p] {
        p.refresh_descendants();
        return p.group_has_ended();
    };
    // With nothing left behind, the job finishes here without a signal or a wait.
    if (ended()) {
        p.note_ended();
        co_return;
    }
    log::info(kProcessDriverLog, "agent '{}': the turn's process {} has exited; ending what it left running", agent, p.pid());
    // The check and the signalling are passed as callbacks: signal_until_ended goes through the
    // leftover steps with the given poll interval and asks `ended` whether it may finish.
    auto ending = signal_until_ended(leftover_steps(waits), poll, ended, [&p](const StopStep& step) {
        log::debug(kProcessDriverLog, "turn process {}: {} to what is left of its group and tree", p.pid(), step.name);
        // Both are signalled because they overlap only partly: a descendant may have moved to
        // another group, and a group member may no longer hang under the child.
        p.signal_group(step.signal);
        p.signal_descendants(step.signal);
    });
    if (co_await std::move(ending)) {
        p.note_ended();
    } else {
        // The process is not noted as ended on this path, since something of it is still alive.
        log::warn(kProcessDriverLog, "agent '{}': something the turn's process {} started did not exit", agent, p.pid());
    }
}

}  // namespace

// Builds a new name for each turn: prefix "p-", agent "dev" and tag bytes 0a 1b 2c 3d give
// "p-dev-0a1b2c3d.scope". Without a prefix there is no name, and run_turn starts the child
// directly.
std::optional<std::string> scope_unit_name(const ScopeSweeper& sweeper, std::string_view agent_name) {
    const auto& prefix = sweeper.unit_prefix();
    if (!prefix) return std::nullopt;
    std::size_t end = 0;
    for (std::size_t chars = 0; end < agent_name.size() && chars < kUnitNameChars; ++chars) {
        (void)utf8::next(agent_name, end);
    }
    // The random tag keeps two turns of the same agent from asking for the same unit.
    std::array<std::uint8_t, 4> tag{};
    fill_random_bytes(tag);
    return fmt::format("{}{}-{:02x}{:02x}{:02x}{:02x}.scope", *prefix, agent_name.substr(0, end), tag[0], tag[1],
                       tag[2], tag[3]);
}

// Decides from the finished attempt alone. A direct start has nothing to fall back to, and one
// line on stdout shows that the program itself ran, so another try could do the turn's work twice.
ScopeRetry scope_fallback(const std::optional<UnitChoice>& unit, const TurnExit& exit) {
    if (!unit || exit.stdout_lines > 0) return ScopeRetry::None;
    const bool success = exit_succeeded(exit.exit);
    const std::string err = fmt::format("{}", fmt::join(exit.stderr_tail, "\n"));
    // Asked before the general scope failure, so that an unknown flag costs the flag and not the
    // scope. It needs the flag to be in use, hence the retry without it cannot end up here again.
    if (unit->expand_flag && is_expand_environment_error(success, "", err)) return ScopeRetry::WithoutExpandFlag;
    if (is_scope_start_failure(success, "", err)) return ScopeRetry::WithoutUnit;
    return ScopeRetry::None;
}

// Copies the entries, so the caller can filter and replace them without touching the daemon's own
// environment. A null `environ` gives an empty list.
std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return entries;
}

namespace detail {

// The state shared by the driver and its turns. Members are initialized in declaration order,
// which matters here: `display` reads `harness`, `access` reads `sweeper`, and `jobs` reads
// `executor` and `display`. The harness and the sweeper are dereferenced at once, so neither may
// be null.
struct ProcessDriverCore {
    ProcessDriverCore(runtime::Executor ex, std::shared_ptr<const ProcessHarness> h, std::shared_ptr<ScopeSweeper> s,
         EnvironmentSource env)
        : executor(std::move(ex)),
          harness(std::move(h)),
          display(harness->harness_display_name()),
          sweeper(std::move(s)),
          access(sweeper->access()),
          environment(std::move(env)),
          jobs(executor, "agent " + display + " driver") {}

    StopWaits waits() const { return access->timings.stop_waits; }

    runtime::Executor executor;
    std::shared_ptr<const ProcessHarness> harness;
    std::string display;
    std::shared_ptr<ScopeSweeper> sweeper;
    std::shared_ptr<const ServiceAccess> access;
    EnvironmentSource environment;
    // Shared on its own, so a background stop in `jobs` can hold the table without holding the
    // core that owns `jobs`.
    std::shared_ptr<RunningTurns> running = std::make_shared<RunningTurns>();
    // The reapers, prompt writers and background stops.
    runtime::TaskGroup jobs;
    // Goes from false to true and stays there: launch_turn then refuses to start, and a released
    // guard interrupts its child instead of asking for a background stop.
    bool stopping = false;
};

}  // namespace detail

using Core = detail::ProcessDriverCore;

namespace {

// What a successful start hands to run_turn. The process is also held by the table and the reaper;
// the two pipes belong to this struct alone until they are moved into the wait.
struct Launched {
    std::shared_ptr<TurnProcess> process;
    runtime::ChildPipe out;
    runtime::ChildPipe err;
};

// Releases a started child when its start of the turn is over: a child that
// has ended leaves the table; one still running (the turn was dropped) is
// stopped in the background, or at least interrupted when the daemon stops.
class TurnProcessGuard {
public:
    TurnProcessGuard(std::shared_ptr<Core> core, std::shared_ptr<TurnProcess> process,
                     std::string agent)
        : core_(std::move(core)), process_(std::move(process)), agent_(std::move(agent)) {}
    // A copy would release the same child a second time.
    TurnProcessGuard(const TurnProcessGuard&) = delete;
    TurnProcessGuard& operator=(const TurnProcessGuard&) = delete;
    ~TurnProcessGuard() {
        try {
            release();
        } catch (...) {
            // Nothing may leave a destructor; the child is still killed with its group later.
        }
    }

private:
    void release();

    std::shared_ptr<Core> core_;
    std::shared_ptr<TurnProcess> process_;
    std::string agent_;
};

// An exit already published means the normal end, and only the table entry has to go. Otherwise
// the wait was cut short and the child may still be running without a reader for its output.
void TurnProcessGuard::release() {
    if (process_->exit_published()) {
        // Compared by pointer, so a newer child registered under the same agent name keeps its
        // entry.
        core_->running->remove_if_same(agent_, process_.get());
        return;
    }
    if (!core_->stopping && stop_unread_turn(core_->jobs, process_, agent_, core_->running, core_->waits())) return;
    // A negative pid addresses the whole process group. The check keeps out 0 and 1: kill(0) would
    // signal the daemon's own group, and kill(-1) every process it may signal.
    if (process_->pid() > 1) ::kill(-process_->pid(), SIGINT);
}

// A direct start is noted beside agents.json, so that the next start finds
// its process group should this daemon die during the turn.
void note_direct_start(Core& core, const std::string& agent, TurnProcess& process, std::string mark) {
    // Without a list to keep the turn in, the start goes on unrecorded.
    const std::shared_ptr<DirectTurns>& direct = core.sweeper->direct_turns();
    if (!direct) return;
    const auto status = read_process_status(core.access->tools.proc_root, process.pid());
    if (!status) return;  // gone already: nothing to find again
    // The start time goes with the pid because the kernel reuses pids; the two together tell this
    // child from a later process of the same number.
    const ProcessId leader{process.pid(), status->start_time};
    direct->remember(agent, leader, std::move(mark));
    // The callback owns a copy of the shared_ptr, so the list is still there when the child ends.
    process.on_ended([direct, leader] { direct->forget(leader); });
    if (direct->first_reach_note()) {
        log::info(kProcessDriverLog,
                  "agents: turns without a scope are ended through their process group: a stop, or the next start "
                  "after parloxd died, reaches every process that stayed in that group, but not one that left it "
                  "(setsid); the next start, only those that kept the turn's environment");
    }
}

// Starts one child of the turn on the loop thread, registers it, tells a new
// session, and hands it its prompt (or stops it at once when the turn was
// stopped meanwhile).
Result<Launched> launch_turn(Core& core, const config::ResolvedAgent& agent,
                             const TurnCommand& command, const std::optional<UnitChoice>& unit,
                             const AgentSession* new_session, const TurnSink& sink) {
    // Checked before anything is spawned, so a turn that was suspended while the driver began to
    // stop does not start a child afterwards.
    if (core.stopping) return fail("parloxd is stopping");
    // With a scope, argv is systemd-run followed by the words of scope_command, which include the
    // agent's command; without one it is the agent's command and its arguments.
    std::vector<std::string> argv;
    if (unit) {
        argv.push_back(core.access->tools.systemd_run);
        auto words = scope_command(unit->unit, unit->expand_flag, agent.command, command.args);
        argv.insert(argv.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    } else {
        argv.push_back(agent.command);
        argv.insert(argv.end(), command.args.begin(), command.args.end());
    }
    // Later settings replace earlier ones: the filtered daemon environment comes first, then PWD,
    // then the command's own variables, which may override both.
    std::vector<std::string> env = turn_env_filter(core.environment(), *core.harness, is_claude_env_var);
    // Changing a child's working directory does not change its PWD variable, so it is set to match
    // `cwd`.
    set_variable(env, "PWD", agent.dir.native());
    for (const auto& [name, value] : command.env) set_variable(env, name, value);
    // Without a scope, the mark is what ties a leftover to this turn at the
    // next start.
    std::string mark;
    if (!unit) {
        // Set after the command's variables, so that none of them can replace the mark; the same
        // value is recorded with the process below.
        mark = new_turn_mark();
        set_variable(env, kTurnMarkVariable, mark);
    }

    auto child = runtime::AsyncChild::spawn(core.executor, runtime::ChildOptions{
                                                               .argv = std::move(argv),
                                                               .env = std::move(env),
                                                               .cwd = agent.dir,
                                                               .pipe_stdin = command.prompt.has_value(),
                                                               .pipe_stdout = true,
                                                               .pipe_stderr = true,
                                                               .parent_death_signal = SIGINT,
                                                           });
    // Every error return lies before the session is reported, so run_turn can take a failed launch
    // as one that told nothing.
    if (!child) return std::unexpected(child.error());
    const pid_t pid = child->pid();
    // A null scope marks a direct start.
    auto process = std::make_shared<TurnProcess>(
        pid, unit ? std::make_unique<TurnScope>(unit->unit, core.access) : nullptr, core.access);
    if (!unit) note_direct_start(core, agent.name, *process, std::move(mark));
    // Registered before the stopped flag is read, so a stop either finds it
    // here or has set the flag we read next.
    core.running->insert(agent.name, process);
    // Both calls answer whether the turn was stopped; a new session is reported in the same step.
    const bool stopped = new_session ? sink.report_session(*new_session) : sink.is_stopped();

    // The pipes are taken out first, because the child object moves into the reaper below.
    Launched launched{process, std::move(child->stdout_pipe()), std::move(child->stderr_pipe())};
    runtime::ChildPipe input = std::move(child->stdin_pipe());
    // The reaper runs for stopped turns too: run_turn waits for the exit in either case.
    core.jobs.spawn("agent '" + agent.name + "' turn process " + std::to_string(pid),
                    reap_turn_child(process, std::move(*child)));
    if (stopped) {
        log::info(kProcessDriverLog, "agent '{}': the turn was stopped as its process {} started; stopping it", agent.name, pid);
        // Nothing will be written any more, so a child already reading its input gets an end of
        // file.
        input.close();
        if (!stop_unread_turn(core.jobs, process, agent.name, core.running, core.waits()) && pid > 1) {
            ::kill(-pid, SIGINT);
        }
    } else if (command.prompt && input.is_open()) {
        core.jobs.spawn("agent '" + agent.name + "' prompt", write_prompt(pid, std::move(input), *command.prompt));
    }
    // A stopped start also counts as launched: the caller reads what output there is and collects
    // the exit as usual.
    return launched;
}

// A missing program may be told by the error's kind or by the plain errno; either counts.
bool is_not_found(const Error& error) { return error.kind() == ErrorKind::NotFound || error.os_error() == ENOENT; }

}  // namespace

ProcessDriver::ProcessDriver(runtime::Executor executor, std::shared_ptr<const ProcessHarness> harness,
                             std::shared_ptr<ScopeSweeper> sweeper, EnvironmentSource environment)
    : core_(std::make_shared<Core>(std::move(executor), std::move(harness), std::move(sweeper),
                                   std::move(environment))) {}

// Does not wait for anything. `stopping` is set before the group closes, so a guard released from
// here on does not ask a closed group for a background stop.
ProcessDriver::~ProcessDriver() {
    // Children still running go with their groups; a turn still awaited
    // elsewhere gets its exit from the aborted reaper.
    core_->stopping = true;
    core_->jobs.close();
    core_->jobs.abort_all();
}

runtime::Task<TurnOutcome> ProcessDriver::run_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                   AgentSession session, TurnRequest turn, TurnChannels channels) {
    // This copy keeps the table, the jobs and the harness alive should the driver be destroyed
    // while the turn is suspended; `name` and `display` refer into objects this frame holds.
    std::shared_ptr<Core> core = core_;
    const std::string& name = agent->name;
    const std::string& display = core->display;

    std::error_code ec;
    // With the error code overload, a dir that is missing or cannot be examined gives false
    // instead of an exception.
    if (!std::filesystem::is_directory(agent->dir, ec)) {
        co_return TurnOutcome::Failure{"Agent '" + name + "': its dir " + path_text(agent->dir) + " no longer exists."};
    }

    // Awaited before this turn has a scope or a child of its own, so the sweep cannot meet them.
    auto sweeping = core->sweeper->sweep_turn_scopes();
    co_await std::move(sweeping);

    // The table has one child per agent in use at a time, so the earlier one is stopped and
    // removed before the next is started. A stop that reports trouble is logged and does not hold
    // the new turn back.
    if (auto earlier = core->running->get(name)) {
        log::debug(kProcessDriverLog, "agent '{}': waiting for the last turn's process to stop", name);
        auto stopping = stop_turn_scope(earlier, core->waits());
        const std::optional<std::string> text = co_await std::move(stopping);
        if (text) log::warn(kProcessDriverLog, "agent '{}': {}: {}", name, display, *text);
        core->running->remove_if_same(name, earlier.get());
    }

    // Copilot's command writes its instruction file.
    auto building = runtime::run_blocking(*core->access->pool, [&] {
        // Capturing by reference is possible because this frame stays suspended until the blocking
        // call is done.
        return core->harness->build_turn_command(*agent, session, turn.prompt);
    });
    std::expected<TurnCommand, std::string> command = co_await std::move(building);
    if (!command) co_return TurnOutcome::Failure{std::move(command.error())};
    log::debug(kProcessDriverLog, "agent '{}': {} {}", name, agent->command, fmt::join(command->args, " "));

    std::optional<AgentSession> new_session;
    // A session is new when the command names an id other than the one passed in: none before and
    // "s1" now makes a pending session, "s1" both times is a resumed one and nothing is told.
    if (command->session_id && command->session_id != session.session_id) {
        new_session = AgentSession{.session_id = command->session_id, .pending = true};
    }
    const AgentSession effective = new_session ? *new_session : session;
    std::optional<UnitChoice> unit;
    // The first try assumes a systemd-run that knows the expand flag; scope_fallback corrects that
    // from its error output.
    if (auto unit_name = scope_unit_name(*core->sweeper, name)) unit = UnitChoice{std::move(*unit_name), true};
    bool session_told = false;

    // Each pass starts at most one child, and the choice only narrows: scope with the flag, scope
    // without it, direct. That makes three passes at the most.
    for (;;) {
        // The session is passed until one launch has succeeded, so a retry does not report it
        // again.
        Result<Launched> launched = launch_turn(*core, *agent, *command, unit,
                                                new_session && !session_told ? &*new_session : nullptr, channels.sink);
        if (!launched) {
            if (unit && is_not_found(launched.error())) {
                log::debug(kProcessDriverLog, "agent '{}': systemd-run unavailable ({}); starting {} directly", name,
                           launched.error().full_text(), display);
                // While a unit is set, the program being started is systemd-run, so "not found"
                // speaks of it and not of the agent's command.
                unit.reset();
                continue;
            }
            // A failed start leaves no new pending session behind.
            if (session_told && effective != session) channels.sink.report(TurnEvent::Session{session});
            co_return TurnOutcome::Failure{launch_failure_text(*agent, display, launched.error())};
        }
        if (new_session) session_told = true;
        const pid_t pid = launched->process->pid();
        if (unit) {
            log::info(kProcessDriverLog, "agent '{}': {} turn running (pid {}, in {})", name, display, pid, unit->unit);
        } else {
            log::info(kProcessDriverLog, "agent '{}': {} turn running (pid {})", name, display, pid);
        }

        // Lives for one pass of the loop: a `continue` takes the failed attempt's child out of the
        // table before the next start, and dropping this coroutine during the wait stops the
        // child.
        TurnProcessGuard guard(core, launched->process, name);
        // Built in place: a task moved onto another leaks the other's frame.
        auto waiting = wait_turn_process(TurnWait{
            .executor = core->executor,
            .stdout_pipe = std::move(launched->out),
            .stderr_pipe = std::move(launched->err),
            .exit = wait_for_exit(launched->process),
            .tally = TurnTally(effective),
            .sink = channels.sink,
            .harness = core->harness.get(),
            .agent_name = name,
            .output_after_exit = core->access->timings.output_after_exit,
        });
        TurnExit exit = co_await std::move(waiting);
        // Runs in the background, so the outcome does not wait for stray processes to go through
        // the stop steps.
        core->jobs.spawn("agent '" + name + "' turn leftovers",
                         end_leftovers(launched->process, name, core->waits(), core->access->timings.poll));

        // A `continue` in these cases belongs to the `for` loop and starts the next attempt;
        // `break` leaves just the switch and goes on to the outcome.
        switch (scope_fallback(unit, exit)) {
            case ScopeRetry::WithoutExpandFlag:
                log::debug(kProcessDriverLog,
                           "agent '{}': systemd-run has no --expand-environment (older than 254, which expands "
                           "nothing); trying again without it",
                           name);
                // The unit name stays the same; only the flag is dropped.
                unit->expand_flag = false;
                continue;
            case ScopeRetry::WithoutUnit: {
                const std::string first =
                    exit.stderr_tail.empty() ? std::string() : std::string(utf8::trim(exit.stderr_tail.front()));
                // Here the agent's program is missing and not the scope, so the warning that is
                // given once is not used up. The direct start then reports its own failure.
                if (first.find("find executable") != std::string::npos) {
                    log::debug(kProcessDriverLog, "agent '{}': {}; starting {} directly", name, first, display);
                } else if (core->sweeper->first_no_scope_warning()) {
                    log::warn(kProcessDriverLog,
                              "agent '{}': systemd-run did not start {} in a scope ({}); starting it directly, so a "
                              "stop reaches only its process tree (said once)",
                              name, display, first);
                } else {
                    log::debug(kProcessDriverLog, "agent '{}': no scope ({}); starting {} directly", name, first, display);
                }
                unit.reset();
                continue;
            }
            case ScopeRetry::None: break;
        }
        log::info(kProcessDriverLog, "agent '{}': {} exited with {} ({} text part(s))", name, display, exit_text(exit.exit),
                  exit.tally.parts.size());
        co_return finish_turn(*agent, *core->harness, exit);
    }
}

// A cut turn is not resumed: after the sweep the answer is always a failure with the restart
// message, and the request and its channels are not used.
runtime::Task<TurnOutcome> ProcessDriver::recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                       AgentSession session, TurnRequest, TurnChannels) {
    std::shared_ptr<Core> core = core_;
    // Whatever the cut turn left in its scope goes with the sweep.
    auto sweeping = core->sweeper->sweep_turn_scopes();
    co_await std::move(sweeping);
    co_return TurnOutcome::Failure{restart_interrupted_message(*agent, core->display, session)};
}

runtime::Task<DriverStatus> ProcessDriver::stop_turn(const config::ResolvedAgent& agent, const AgentSession&) {
    std::shared_ptr<Core> core = core_;
    // Copied, so the name does not depend on the caller's agent object while this coroutine is
    // suspended.
    const std::string name = agent.name;
    auto process = core->running->get(name);
    // Stopping an agent without a registered child is a success, which makes a repeated stop
    // harmless.
    if (!process) co_return DriverStatus{};
    auto stopping = stop_turn_scope(process, core->waits());
    const std::optional<std::string> text = co_await std::move(stopping);
    // Removed before the result is looked at, so a stop that reports an error clears the entry as
    // well.
    core->running->remove_if_same(name, process.get());
    if (text) co_return std::unexpected(core->display + ": " + *text);
    co_return DriverStatus{};
}

// The driver keeps no state per session, so there is nothing to drop.
void ProcessDriver::forget_session(const AgentSession&) {}

// No hook event is claimed, whatever its session id.
bool ProcessDriver::owns_hook_event(const json::Value&, const std::optional<std::string>&) const { return false; }

// A constant answer that does not look at the running table; use running_turn to ask for a live
// child.
runtime::Task<ActivityResult> ProcessDriver::session_activity(const config::ResolvedAgent&, const AgentSession&) {
    co_return Activity::Idle;
}

// One result for each query, so the caller can match them by position; an empty list gives an
// empty list.
runtime::Task<std::vector<ActivityResult>> ProcessDriver::session_activities(std::vector<SessionQuery> items) {
    co_return std::vector<ActivityResult>(items.size(), ActivityResult(Activity::Idle));
}

runtime::Task<HookReaction> ProcessDriver::idle_hook_event(const json::Value&, const AgentSession&) {
    co_return HookReaction::Ignored{};
}

// The flag comes first, so no child can be added behind the loop. The stops then run side by side
// as jobs and share the one deadline, and the group is closed once they are in it.
runtime::Task<void> ProcessDriver::stop(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Core> core = core_;
    core->stopping = true;
    for (auto& [name, process] : core->running->all()) {
        core->jobs.spawn("agent '" + name + "' stop",
                         stop_at_shutdown(process, name, core->display, core->running, core->waits()));
    }
    core->jobs.close();
    auto joining = core->jobs.join(deadline);
    const bool ended = co_await std::move(joining);
    if (ended) co_return;
    // Aborted reapers kill their child's group; that takes no time to end.
    core->jobs.abort_all();
    // A fresh allowance of two seconds, counted from now: the whole stop can last that much longer
    // than `deadline`.
    auto ending = core->jobs.join(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    co_await std::move(ending);
}

// The returned pointer shares ownership, so the process object stays valid after its entry has
// left the table.
std::shared_ptr<TurnProcess> ProcessDriver::running_turn(std::string_view agent) const {
    return core_->running->get(agent);
}

}  // namespace parlox::agent
