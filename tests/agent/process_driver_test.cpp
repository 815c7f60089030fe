// The process driver against the fake codex, copilot and opencode programs
// of tests/agent/fixtures, started directly or through fake systemd-run
// scripts (and the real one, which cannot reach a user manager here).

#include "agent/process/driver.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "agent/codex.hpp"
#include "agent/copilot.hpp"
#include "agent/opencode.hpp"
#include "agent_printers.hpp"
#include "fake_service_manager.hpp"
#include "support/child_process.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"
#include "util/process.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// The id that the fake codex reports for its thread. It has the form of a UUID because the Codex
// harness refuses to resume a session with any other id.
constexpr const char* kThreadId = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";
// The spoken part is still inside the reply: the driver passes the text on without taking the tag
// apart.
constexpr const char* kCodexReply = "Built it. <spoken>The build passes.</spoken>";

// Waits on the loop until `path` exists.
runtime::Task<void> file_appears(fs::path path) {
    while (!fs::exists(path)) co_await runtime::sleep_for(5ms);
}

// Waits on the loop until `done()` holds.
template <typename F>
runtime::Task<void> until(F done) {
    while (!done()) co_await runtime::sleep_for(5ms);
}

// What a turn returned, and the events it had sent by the time it ended.
struct TurnRun {
    TurnOutcome outcome;
    std::vector<TurnEvent> events;
};

// Each test builds a driver, starts a fake program through it and then reads what that program
// left in rec_: its arguments, environment, working folder, prompt and the signals it got. The
// daemon's environment is made up here, so a test sees exactly which variables reach the child.
class AgentProcessDriver : public ::testing::Test {
public:
    // The daemon's environment the driver sees: the daemon's own variables,
    // markers of an enclosing session and of Codex, and the fake's settings.
    Lines environment(const std::string& mode) const {
        // PATH is the real one, so the fake scripts find their tools. The PWD is wrong on purpose,
        // to show that the child gets its own, and the key is there to show that it reaches
        // neither the child nor the log.
        return {"PATH=" + std::string(std::getenv("PATH")),
                "HOME=" + work_.path().string(),
                "PARLOX_LOG=debug",
                "PARLOX_OPENAI_API_KEY=sk-not-for-children",
                "CODEX_THREAD_ID=t-1",
                "CLAUDECODE=1",
                "PWD=/somewhere/else",
                "FAKE_RECORD=" + rec_.path().string(),
                "FAKE_MODE=" + mode};
    }

    // Tests of scopes pass agents_json and the others leave it out. The stop waits are one second
    // each, so that a program which resists every signal still ends within a few seconds.
    std::unique_ptr<ProcessDriver> driver(std::shared_ptr<const ProcessHarness> harness, const std::string& mode = "reply",
                                          std::optional<fs::path> agents_json = std::nullopt,
                                          std::optional<ServiceTools> tools = std::nullopt,
                                          AgentTimings timings = AgentTimings{.stop_waits = {1s, 1s, 1s}, .poll = 10ms}) {
        // Kept in the fixture because a test also asks it for unit names. A second call replaces
        // it, but the earlier driver still holds its own.
        sweeper_ = std::make_shared<ScopeSweeper>(agents_json, rt_.blocking(), tools.value_or(fake_.tools()), timings);
        return std::make_unique<ProcessDriver>(rt_.executor(), std::move(harness), sweeper_,
                                               [env = environment(mode)] { return env; });
    }

    // The agent, named "coder" in the texts below, works in work_ and runs the fake by its full
    // path, so PATH plays no part in finding it.
    std::shared_ptr<config::ResolvedAgent> agent(config::Harness harness = config::Harness::Codex,
                                                 const std::string& program = "fake_codex") const {
        auto a = std::make_shared<config::ResolvedAgent>(test_agent(harness));
        a->dir = work_.path();
        a->command = fixture_path(program).string();
        return a;
    }

    // No coroutine itself: it hands back the task of run_turn, which uses the driver, so `d` must
    // outlive the task. The sending end of the hook channel ends with this function, so no hook
    // message reaches the turn.
    runtime::Task<TurnOutcome> turn(ProcessDriver& d, std::shared_ptr<const config::ResolvedAgent> a, TurnSink sink,
                                    AgentSession session = {}, std::string prompt = "hello") {
        auto [hooks_tx, hooks] = runtime::make_unbounded_channel<HookMessage>();
        return d.run_turn(std::move(a), std::move(session), TurnRequest{.prompt = std::move(prompt)},
                          TurnChannels{std::move(hooks), std::move(sink)});
    }

    TurnRun run(ProcessDriver& d, std::shared_ptr<const config::ResolvedAgent> a, AgentSession session = {},
                std::string prompt = "hello") {
        auto [sink, events] = new_turn_sink();
        // A turn that hangs ends the test with an exception after 30 seconds instead of blocking
        // the whole run.
        auto limited = runtime::with_timeout(30s, turn(d, std::move(a), sink, std::move(session), std::move(prompt)));
        auto outcome = rt_.block_on(std::move(limited));
        if (!outcome) throw std::runtime_error("the turn did not end: " + outcome.error().full_text());
        // Drained after the turn has ended, so the list holds everything that it sent, in order.
        return TurnRun{std::move(*outcome), drain(events)};
    }

    // Runs any task on the fixture's loop and gives its result, with the same guard against a
    // hang. The calling thread blocks meanwhile, so a body may refer to locals of the test.
    template <typename T>
    T on_loop(runtime::Task<T> body, std::chrono::seconds limit = 30s) {
        auto limited = runtime::with_timeout(limit, std::move(body));
        auto outcome = rt_.block_on(std::move(limited));
        if (!outcome) throw std::runtime_error("did not end: " + outcome.error().full_text());
        // A void task leaves no value to move out, so this return must not be compiled for it.
        if constexpr (!std::is_void_v<T>) return std::move(*outcome);
    }

    // The fake adds to one file at every start, a "--start--" line and then its arguments, so the
    // list covers all turns of a test.
    Lines starts() const {
        return file_lines(rec_ / "args");
    }
    std::size_t start_count() const { return std::ranges::count(starts(), "--start--"); }

    // Declared first and so destroyed last: the sweeper, declared at the end, was given this
    // runtime's blocking pool and must go before it.
    runtime::Runtime rt_;
    FakeServiceManager fake_;
    // The agent's folder, and HOME in the daemon's environment. It is apart from rec_, so the
    // fake's records never appear in the folder that the agent works in.
    TempDir work_;
    TempDir rec_;
    TempDir data_;
    // Direct starts are recorded beside it.
    const fs::path agents_json_ = data_.path() / "parlox" / "agents.json";
    std::shared_ptr<ScopeSweeper> sweeper_;
};

// Id and pending flag must match in the same event, because a turn may tell one id twice, first
// pending and then confirmed.
bool has_session(const std::vector<TurnEvent>& events, const std::string& id, bool pending) {
    return std::ranges::any_of(events, [&](const TurnEvent& e) {
        const auto* s = std::get_if<TurnEvent::Session>(&e.value);
        return s && s->session.session_id == id && s->session.pending == pending;
    });
}

TEST_F(AgentProcessDriver, ACodexTurnRepliesAndItsThreadBecomesTheSession) {
    LogCapture log("parloxd::agent=debug");
    auto d = driver(std::make_shared<CodexHarness>());
    const auto run_one = run(*d, agent());
    EXPECT_EQ(run_one.outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    // Confirmed, not pending: the id came from the program itself, so the next turn can resume it.
    EXPECT_TRUE(has_session(run_one.events, kThreadId, false));
    EXPECT_EQ(read_file(rec_ / "prompt"), "hello");
    const Lines args = starts();
    // Element 0 is the "--start--" mark, so the first real argument is element 1. The final "-"
    // makes Codex read the prompt from standard input, which is why the prompt is recorded apart
    // from the arguments.
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[1], "exec");
    EXPECT_EQ(args.back(), "-");

    const Lines env = file_lines(rec_ / "env");
    // Three rules at work: the daemon's own prefix, the marker named by the Codex harness and the
    // shared list of markers.
    for (const auto& line : env) {
        EXPECT_FALSE(line.starts_with("PARLOX_")) << line;
        EXPECT_FALSE(line.starts_with("CODEX_THREAD_ID=")) << line;
        EXPECT_FALSE(line.starts_with("CLAUDECODE=")) << line;
    }
    // Exactly one: the daemon's PWD was replaced. Had the new one just been added, the child would
    // have two entries and programs could differ on which counts.
    EXPECT_EQ(std::ranges::count(env, "PWD=" + work_.path().string()), 1);
    EXPECT_EQ(std::ranges::count(env, "FAKE_MODE=reply"), 1);
    EXPECT_EQ(fs::path(file_lines(rec_ / "cwd").at(0)), work_.path());
    EXPECT_TRUE(log.contains("agent 'coder': Codex turn running (pid "));
    EXPECT_TRUE(log.contains("agent 'coder': Codex exited with exit status: 0 (2 text part(s))"));
    EXPECT_FALSE(log.contains("sk-not-for-children"));
    // The entry of a running turn is gone once the turn has returned; otherwise a later stop would
    // aim at a process that has ended.
    EXPECT_FALSE(d->running_turn("coder"));
}

TEST_F(AgentProcessDriver, ATurnThatCannotStartSaysWhy) {
    auto d = driver(std::make_shared<CodexHarness>());
    auto gone = agent();
    // The name is in a temporary folder and was never created. The folder is checked before
    // anything starts, so the user reads about the folder and not about a missing program.
    gone->dir = work_ / "gone";
    EXPECT_EQ(run(*d, gone).outcome,
              TurnOutcome(TurnOutcome::Failure{"Agent 'coder': its dir " + gone->dir.string() + " no longer exists."}));
    // The fake writes this file at each start, so its absence proves that no program ran.
    EXPECT_FALSE(fs::exists(rec_ / "args"));

    auto missing = agent();
    missing->command = (work_ / "no-codex").string();
    EXPECT_EQ(run(*d, missing).outcome,
              TurnOutcome(TurnOutcome::Failure{
                  "Agent 'coder': `" + missing->command +
                  "` was not found. Install Codex, or set command in [[agents]] to its full path (a systemd user "
                  "service may not have ~/.local/bin on PATH)."}));

    // The harness's own refusal comes back as it is.
    const auto refused = run(*d, agent(), AgentSession{.session_id = "not-a-thread"});
    EXPECT_TRUE(std::get<TurnOutcome::Failure>(refused.outcome.value).text.starts_with(
        "Agent 'coder': its session not-a-thread is not a Codex thread id"));
}

TEST_F(AgentProcessDriver, APromptTheProgramDoesNotReadIsToldAndTheTurnGoesOn) {
    LogCapture log("parloxd::agent=debug");
    auto d = driver(std::make_shared<CodexHarness>(), "no-input");
    // 1,048,576 bytes, far more than the 65,536 a Linux pipe holds by default. A short prompt
    // would fit in the pipe and be written without error even though nobody reads it.
    const auto run_one = run(*d, agent(), AgentSession{}, std::string(1 << 20, 'p'));
    EXPECT_EQ(run_one.outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    // The process id and the system's reason vary from run to run, so they are left open.
    const std::regex told("turn process [0-9]+: the prompt was not written: cannot write to the input of .*");
    const auto lines = log.messages();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return std::regex_search(l, told); }))
        << log.joined_messages();
}

TEST_F(AgentProcessDriver, AFailedLaterStartTellsTheGivenSessionAgain) {
    // The first start (through a systemd-run without a bus) tells the new
    // session; the direct start after it fails: the new session must not
    // stay pending in the turn.
    FakeServiceManager no_bus(FakeServiceManager::RunMode::NoBus);
    TempDir instructions;
    auto d = driver(std::make_shared<CopilotHarness>(instructions.path()), "reply", agents_json_, no_bus.tools());
    auto a = agent(config::Harness::Copilot, "fake_copilot");
    // Does not exist, and the fake systemd-run refuses before it would look for it. So the first
    // start fails for want of a bus and the second for want of the program.
    a->command = (work_ / "no-copilot").string();
    const AgentSession given{};
    const auto failed = run(*d, a, given);
    EXPECT_TRUE(std::get<TurnOutcome::Failure>(failed.outcome.value).text.ends_with(
        "was not found. Install Copilot, or set command in [[agents]] to its full path (a systemd user service may "
        "not have ~/.local/bin on PATH)."));
    // Exactly two: the made-up id as pending, then the session the turn was given, here an empty
    // one. Without the second event the caller would keep an id that no program has ever seen.
    ASSERT_EQ(failed.events.size(), 2u);
    const auto& told = std::get<TurnEvent::Session>(failed.events[0].value).session;
    EXPECT_TRUE(told.pending && told.session_id);
    EXPECT_EQ(failed.events[1], TurnEvent(TurnEvent::Session{given}));
}

TEST_F(AgentProcessDriver, StopTurnEscalatesOnAHungProgram) {
    LogCapture log("parloxd::agent=debug");
    // In this mode the program notes SIGINT and SIGTERM and runs on, so the stop has to go through
    // all its steps.
    auto d = driver(std::make_shared<CodexHarness>(), "stubborn");
    const auto a = agent();
    auto [sink, events] = new_turn_sink();
    // Everything comes in as a parameter, because a coroutine keeps its parameters in its frame,
    // while captures stay in the lambda object and are lost with it.
    const auto [stopped, outcome] = on_loop([](AgentProcessDriver& t, ProcessDriver& d,
                                               std::shared_ptr<config::ResolvedAgent> a,
                                               TurnSink sink) -> runtime::Task<std::pair<DriverStatus, TurnOutcome>> {
        auto ex = t.rt_.executor();
        // The turn runs as a task of its own, so this coroutine can stop it while it is still
        // waiting for the program.
        auto running = runtime::spawn_task(ex, "turn", t.turn(d, a, sink));
        // The program writes this file itself, so the first signal cannot come before it is up and
        // able to record it.
        co_await file_appears(t.rec_ / "ready");
        auto stopping = d.stop_turn(*a, AgentSession{});
        DriverStatus status = co_await std::move(stopping);
        // stop_turn returning and the turn returning are two things; the join waits for the
        // second, whose outcome is checked below.
        auto joined = running.join();
        auto ended = co_await std::move(joined);
        co_return std::pair{status, ended ? *ended : TurnOutcome(TurnOutcome::Failure{"the turn failed"})};
    }(*this, *d, a, sink));
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(std::holds_alternative<TurnOutcome::Failure>(outcome.value));
    EXPECT_TRUE(log.contains("agent 'coder': Codex exited with signal: 9 (SIGKILL) (0 text part(s))"));
    // SIGKILL cannot be caught, so the program has no record of it. The exit status in the log
    // shows it instead.
    EXPECT_EQ(read_file(rec_ / "signals"), "INT\nTERM\n");
    // Each step is logged once, so no signal was sent again while the driver waited for the
    // program to end.
    for (const char* name : {"SIGINT", "SIGTERM", "SIGKILL"}) {
        EXPECT_EQ(log.count(std::string(": ") + name + " to its group, tree and scope"), 1u) << name;
    }
    EXPECT_FALSE(d->running_turn("coder"));
    // Nothing registered: at once.
    EXPECT_TRUE(on_loop(d->stop_turn(*a, AgentSession{})));
}

TEST_F(AgentProcessDriver, ATurnStoppedAsItsChildStartsIsStoppedInTheBackground) {
    LogCapture log("parloxd::agent=info");
    auto d = driver(std::make_shared<CodexHarness>(), "hang");
    auto [sink, events] = new_turn_sink();
    // Stopped before the turn begins, so the driver finds out right after it has started the
    // child. This hits the narrow moment between start and registration without any timing.
    sink.stop();
    const auto outcome = on_loop(turn(*d, agent(), sink));
    EXPECT_TRUE(std::holds_alternative<TurnOutcome::Failure>(outcome.value));
    const std::regex told("agent 'coder': the turn was stopped as its process [0-9]+ started; stopping it");
    const auto lines = log.messages();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return std::regex_search(l, told); }))
        << log.joined_messages();
    // The turn has already returned its failure while the child is still being stopped, so the
    // test has to wait for the entry to go.
    on_loop(until([&] { return !d->running_turn("coder"); }));
    // The stop was noticed before the prompt was handed over, so the program has recorded none.
    EXPECT_FALSE(fs::exists(rec_ / "prompt"));
}

TEST_F(AgentProcessDriver, ACancelledTurnsChildIsStoppedInTheBackgroundAndForgotten) {
    auto d = driver(std::make_shared<CodexHarness>(), "hang");
    auto [sink, events] = new_turn_sink();
    pid_t pid = 0;
    on_loop([](AgentProcessDriver& t, ProcessDriver& d, TurnSink sink, pid_t& pid) -> runtime::Task<void> {
        auto running = runtime::spawn_task(t.rt_.executor(), "turn", t.turn(d, t.agent(), sink));
        co_await file_appears(t.rec_ / "ready");
        // Read before the abort: once the child has been stopped, running_turn gives nothing to
        // ask. It leaves through a reference for the check after the loop.
        pid = d.running_turn("coder")->pid();
        // The abort cancels the turn's task, not the process. The join waits for that to finish
        // and its result does not matter; the child is stopped by work that goes on after the turn
        // is gone.
        running.abort();
        auto joined = running.join();
        (void)co_await std::move(joined);
        co_await until([&] { return !d.running_turn("coder"); });
    }(*this, *d, sink, pid));
    // In hang mode the program ends on the first signal, so a SIGTERM here would mean that the
    // driver did not notice its end.
    EXPECT_EQ(read_file(rec_ / "signals"), "INT\n");
    EXPECT_FALSE(parlox::testing::process_alive(pid));
}

TEST_F(AgentProcessDriver, StopEndsEveryRunningTurnAndLeavesNoProcess) {
    auto d = driver(std::make_shared<CodexHarness>(), "hang");
    auto [sink, events] = new_turn_sink();
    pid_t pid = 0;
    // Lives outside the coroutine, so the turn can still be joined after the driver has been
    // stopped.
    runtime::TaskHandle<TurnOutcome> running;
    on_loop([](AgentProcessDriver& t, ProcessDriver& d, TurnSink sink, pid_t& pid,
               runtime::TaskHandle<TurnOutcome>& running) -> runtime::Task<void> {
        running = runtime::spawn_task(t.rt_.executor(), "turn", t.turn(d, t.agent(), sink));
        co_await file_appears(t.rec_ / "ready");
        pid = d.running_turn("coder")->pid();
        // The limit is a point in time rather than a length. The program ends on SIGINT, so ten
        // seconds are not nearly used.
        auto stopping = d.stop(Clock::now() + 10s);
        co_await std::move(stopping);
    }(*this, *d, sink, pid, running));
    EXPECT_EQ(read_file(rec_ / "signals"), "INT\n");
    EXPECT_FALSE(parlox::testing::process_alive(pid));
    // The group has the process id of the child that leads it. Checking it as well finds helpers
    // which outlived the program.
    EXPECT_FALSE(group_alive(pid));
    // The turn was not aborted, so its task must end by itself, with a failure for the user.
    const auto outcome = on_loop(running.join());
    EXPECT_TRUE(outcome && std::holds_alternative<TurnOutcome::Failure>(outcome->value));
    // No child starts any more.
    EXPECT_TRUE(std::get<TurnOutcome::Failure>(run(*d, agent()).outcome.value).text.starts_with(
        "Agent 'coder': cannot run `"));
}

TEST_F(AgentProcessDriver, TheOtherSlotsAnswerAtOnce) {
    auto d = driver(std::make_shared<CodexHarness>());
    const auto a = agent();
    const AgentSession pending{.session_id = kThreadId, .pending = true};
    const AgentSession confirmed{.session_id = kThreadId};
    // Asks for recovery as after a restart of the daemon, with fresh channels each time because
    // the call takes them over.
    const auto recovered = [&](const AgentSession& s) {
        auto [sink, events] = new_turn_sink();
        auto [hooks_tx, hooks] = runtime::make_unbounded_channel<HookMessage>();
        return on_loop(d->recover_turn(a, s, TurnRequest{}, TurnChannels{std::move(hooks), sink}));
    };
    const std::string cut = "Agent 'coder': parlox restarted during that turn, which stopped it before Codex replied. ";
    // Pending means that no one knows whether the prompt arrived, so the user is told to repeat
    // it. A confirmed session has kept its work, so the second text says that instead.
    EXPECT_EQ(recovered(pending),
              TurnOutcome(TurnOutcome::Failure{cut + "It may not have reached Codex at all, so say it again."}));
    EXPECT_EQ(recovered(confirmed), TurnOutcome(TurnOutcome::Failure{cut + "The session keeps what it did so far."}));
    // Recovery only reports: it starts no program and so cannot run the prompt twice.
    EXPECT_FALSE(fs::exists(rec_ / "args"));

    EXPECT_EQ(on_loop(d->session_activity(*a, confirmed)), ActivityResult(Activity::Idle));
    // The queries hold pointers, so the agent and both sessions have to live until the answer is
    // there. Each query gets one answer.
    const std::vector<SessionQuery> queries{{a.get(), &pending}, {a.get(), &confirmed}};
    EXPECT_EQ(on_loop(d->session_activities(queries)), (std::vector<ActivityResult>{Activity::Idle, Activity::Idle}));
    // These programs are followed by their output, so a hook event changes nothing, and the driver
    // does not claim one even when it carries the id of its own session.
    EXPECT_EQ(on_loop(d->idle_hook_event(json::Value(), confirmed)), HookReaction(HookReaction::Ignored{}));
    EXPECT_FALSE(d->owns_hook_event(json::Value(), std::string(kThreadId)));
}

TEST_F(AgentProcessDriver, ACopilotTurnAndASecondOneThatLeavesItsInstructionFileAlone) {
    TempDir instructions;
    auto d = driver(std::make_shared<CopilotHarness>(instructions.path()));
    auto a = agent(config::Harness::Copilot, "fake_copilot");
    a->instruction = "Answer briefly.";
    const auto first = run(*d, a);
    EXPECT_EQ(first.outcome, TurnOutcome(TurnOutcome::Replied{"All set."}));
    // The events may be empty after a failure, and front() would then be undefined. The null
    // pointer makes the assertion below fail cleanly.
    const auto* told = first.events.empty() ? nullptr : std::get_if<TurnEvent::Session>(&first.events.front().value);
    ASSERT_TRUE(told && told->session.pending && told->session.session_id) << "the new session is told first";
    const std::string id = *told->session.session_id;
    // The same id, first pending and now confirmed: the harness chose it, and the turn has shown
    // that the program took it.
    EXPECT_TRUE(has_session(first.events, id, false));
    EXPECT_EQ(read_file(rec_ / "prompt"), "hello");

    const fs::path file = copilot_instruction_file(instructions.path(), "coder");
    // Taken between the turns. The same inode afterwards rules out a new file moved into place,
    // and the same nanoseconds of the modification time speak against a write to the old one.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto second = run(*d, a, AgentSession{.session_id = id});
    EXPECT_EQ(second.outcome, TurnOutcome(TurnOutcome::Replied{"All set."}));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The starts of both turns are in the list, so one match means that only one of them resumed.
    EXPECT_EQ(std::ranges::count(starts(), "--resume=" + id), 1);
}

TEST_F(AgentProcessDriver, AnOpenCodeTurn) {
    auto d = driver(std::make_shared<OpenCodeHarness>());
    const auto run_one = run(*d, agent(config::Harness::OpenCode, "fake_opencode"));
    // The text parts of the output are joined with newlines into a single reply.
    EXPECT_EQ(run_one.outcome, TurnOutcome(TurnOutcome::Replied{"One.\nTwo.\nThree."}));
    // The id that the program reports replaces the one the harness made up, which would be 30
    // characters long.
    EXPECT_TRUE(has_session(run_one.events, "ses_abc", false));
    // Compares the end only, because a new session may have the agent's instruction in front of
    // the prompt.
    EXPECT_TRUE(read_file(rec_ / "prompt").ends_with("hello"));
}

// Through a scope.

TEST_F(AgentProcessDriver, AScopedTurnRunsInAUnitNamedForTheDataFolderAndTheAgent) {
    LogCapture log("parloxd::agent=info");
    auto d = driver(std::make_shared<CodexHarness>(), "reply", agents_json_);
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    const Lines runs = fake_.systemd_run_calls();
    ASSERT_EQ(runs.size(), 2u);
    // The unit name and the program are captured. What follows "--" is the command as a direct
    // start would run it.
    const std::regex words("--user --scope --quiet --collect --expand-environment=no --unit=(\\S+) -- (\\S+) exec .*");
    // The first eight digits belong to the data folder and are the same for both turns; the last
    // eight are new for each.
    const std::regex unit_name("parlox-agent-[0-9a-f]{8}-coder-[0-9a-f]{8}\\.scope");
    std::vector<std::string> units;
    for (const auto& line : runs) {
        std::smatch m;
        // The match points into `line`, which refers to an element of `runs`, so both stay valid
        // while m is read.
        ASSERT_TRUE(std::regex_match(line, m, words)) << line;
        EXPECT_TRUE(std::regex_match(m[1].str(), unit_name)) << m[1];
        EXPECT_TRUE(m[1].str().starts_with(scope_unit_prefix(agents_json_)));
        EXPECT_EQ(m[2].str(), fixture_path("fake_codex").string());
        EXPECT_TRUE(log.contains("Codex turn running (pid ") && log.contains(", in " + m[1].str() + ")"));
        units.push_back(m[1]);
    }
    // A new name for each turn: two scopes of one agent cannot clash, even if the first has not
    // been cleared away yet.
    EXPECT_NE(units[0], units[1]);
    // One sweep for both turns.
    EXPECT_EQ(std::ranges::count_if(fake_.systemctl_calls(), [](const std::string& c) { return c.starts_with("list-units"); }), 1);

    // Names are cut to 64 characters.
    const auto cut = scope_unit_name(*sweeper_, std::string(70, 'n'));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(std::regex_match(*cut, std::regex(scope_unit_prefix(agents_json_) + "n{64}-[0-9a-f]{8}\\.scope"))) << *cut;
}

TEST_F(AgentProcessDriver, AnOldSystemdRunStartsEveryTurnTwiceUnderOneUnitName) {
    LogCapture log("parloxd::agent=debug");
    FakeServiceManager old(FakeServiceManager::RunMode::TooOld);
    auto d = driver(std::make_shared<CodexHarness>(), "reply", agents_json_, old.tools());
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    const Lines runs = old.systemd_run_calls();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find("--expand-environment=no"), std::string::npos);
    EXPECT_EQ(runs[1].find("--expand-environment=no"), std::string::npos);
    // Takes the text from "--unit=" up to the next space, so the two calls can be compared
    // although their other arguments differ.
    const auto unit_of = [](const std::string& line) {
        const auto at = line.find("--unit=");
        return line.substr(at, line.find(' ', at) - at);
    };
    // Both calls serve one turn. The refused one made no scope, so its name is still free and
    // whoever stops the turn has a single name to look for.
    EXPECT_EQ(unit_of(runs[0]), unit_of(runs[1]));
    EXPECT_TRUE(log.contains("agent 'coder': systemd-run has no --expand-environment (older than 254, which expands "
                             "nothing); trying again without it"));
    // Two calls of systemd-run but one start of the program: a refusal must not run the prompt as
    // well.
    EXPECT_EQ(start_count(), 1u);
}

TEST_F(AgentProcessDriver, WithoutAUserBusTurnsStartDirectlyAndTheWarningIsSaidOnce) {
    LogCapture log("parloxd::agent=debug");
    FakeServiceManager no_bus(FakeServiceManager::RunMode::NoBus);
    auto d = driver(std::make_shared<CodexHarness>(), "reply", agents_json_, no_bus.tools());
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    // The failure is not remembered as final: each turn tries the scope again, so scopes come back
    // as soon as the bus does.
    EXPECT_EQ(no_bus.systemd_run_calls().size(), 2u);
    EXPECT_EQ(start_count(), 2u);
    EXPECT_EQ(log.count("agent 'coder': systemd-run did not start Codex in a scope (Failed to connect to bus: No "
                        "medium found); starting it directly, so a stop reaches only its process tree (said once)"),
              1u)
        << log.joined_messages();
    // The second turn's line. It gives the same reason in a shorter form, so the log still
    // explains each direct start.
    EXPECT_EQ(log.count("agent 'coder': no scope (Failed to connect to bus: No medium found); starting Codex directly"),
              1u);
}

TEST_F(AgentProcessDriver, AMissingSystemdRunIsSkippedEveryTurn) {
    LogCapture log("parloxd::agent=debug");
    ServiceTools tools = fake_.tools();
    // The path does not exist, so the start of systemd-run itself fails. That is a different case
    // from one that runs and refuses.
    tools.systemd_run = (work_ / "no-systemd-run").string();
    auto d = driver(std::make_shared<CodexHarness>(), "reply", agents_json_, tools);
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    EXPECT_EQ(run(*d, agent()).outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    // Once for each turn, unlike the bus warning above, which is said a single time.
    EXPECT_EQ(log.count("agent 'coder': systemd-run unavailable ("), 2u) << log.joined_messages();
    EXPECT_EQ(log.count("); starting Codex directly"), 2u);
}

TEST_F(AgentProcessDriver, TheRealSystemdRunWithoutAUserManagerStartsThreeTimesAndWarnsOnce) {
    const auto real = find_program("systemd-run");
    if (!real) GTEST_SKIP() << "no systemd-run on this machine (Debian package systemd)";
    // The expected messages are those of one release, so any other is skipped rather than failed.
    auto version = run_process({.argv = {real->string(), "--version"}});
    if (!version || !version->out.starts_with("systemd 252")) GTEST_SKIP() << "this test reads systemd 252's texts";
    LogCapture log("parloxd::agent=debug");
    ServiceTools tools = fake_.tools();
    tools.systemd_run = real->string();
    auto d = driver(std::make_shared<CodexHarness>(), "reply", agents_json_, tools);
    const auto outcome = run(*d, agent()).outcome;
    // A turn that ran without the option being refused means that systemd-run took the first call,
    // so the fallbacks under test were not needed.
    if (log.contains("Codex turn running (pid ") && !log.contains("no --expand-environment")) {
        GTEST_SKIP() << "a systemd user manager answers here";
    }
    EXPECT_EQ(outcome, TurnOutcome(TurnOutcome::Replied{kCodexReply}));
    // The first call is refused for its option, the second finds no bus and the third starts the
    // program directly. Each of them counts as running once its process exists.
    EXPECT_EQ(log.count("Codex turn running (pid "), 3u) << log.joined_messages();
    EXPECT_EQ(log.count("systemd-run has no --expand-environment"), 1u);
    EXPECT_EQ(log.count(" WARN "), 1u);
    EXPECT_TRUE(log.contains("agent 'coder': systemd-run did not start Codex in a scope (Failed to connect to bus"));
    // Three processes were started, but only the direct one got as far as the fake program.
    EXPECT_EQ(start_count(), 1u);
}

}  // namespace
