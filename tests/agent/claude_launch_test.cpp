// What the Claude Code side remembers of its runs' processes, how it waits
// for a stopped run to be gone, and the launch of a background run, against
// the fake claude of fixtures/fake-claude.sh, real sleep processes and the
// fake systemd-run of fake_service_manager.
#include "agent/claude/launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "agent/claude/args.hpp"
#include "agent/process/scope.hpp"
#include "agent_printers.hpp"
#include "fake_claude.hpp"
#include "fake_service_manager.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/log_capture.hpp"

namespace parlox::agent {
// Stands in the namespace of LaunchOutcome, outside the anonymous one, because gtest looks there
// for it. Launched shows the bg id alone, not the session that is compared along with it.
inline void PrintTo(const LaunchOutcome& o, std::ostream* os) {
    std::visit(
        [os](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, LaunchOutcome::Launched>) *os << "Launched(" << v.bg_id << ")";
            if constexpr (std::is_same_v<V, LaunchOutcome::CopyRemoved>) *os << "CopyRemoved(" << v.copy << ")";
            if constexpr (std::is_same_v<V, LaunchOutcome::ResumeAgain>) *os << "ResumeAgain(" << v.bg_id << ")";
            if constexpr (std::is_same_v<V, LaunchOutcome::Failed>) *os << "Failed(" << v.text << ")";
        },
        o.value);
}
}  // namespace parlox::agent

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::any_message_matches;
using parlox::testing::LogCapture;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Gives each test a runtime and a fake claude of its own. A test first sets the fake's files, then
// makes a tracker, runs the coroutine under test through `on_loop`, and last compares the outcome,
// the log and the calls the fake recorded.
class AgentClaudeRuns : public ::testing::Test {
public:
    template <typename T>
    T on_loop(runtime::Task<T> body, std::chrono::seconds limit = 60s) {
        return run_on(rt_, std::move(body), limit);
    }

    // Each call replaces `setup_` and returns a tracker over the new one. The short list poll
    // keeps waits brief; tests that need another pace change the returned tracker's fields before
    // they use it.
    ClaudeSessionTracker tracker(ServiceTools tools = {}) {
        setup_ = fake_.setup(rt_.blocking(), std::move(tools));
        ClaudeSessionTracker t(setup_);
        t.list_poll = 50ms;
        return t;
    }

    // A launch of the fake for "helper"; a resume when `target` is given.
    ClaudeLaunch launch(const ClaudeSessionTracker& t, std::optional<ResumeTarget> target = std::nullopt,
                        bool scoped = false) {
        // Each launch gets a new sink, so `events_` and `sink_` belong to the latest one only.
        auto [sink, events] = new_turn_sink();
        events_ = std::move(events);
        sink_ = sink;
        AgentSession session{.session_id = target ? target->session_id : std::nullopt,
                             .bg_id = target ? target->bg_id : std::nullopt};
        // A target without a session id still resumes `s-1` on the command line, while the target
        // itself stays without one. The copy tests need that to see the label `bg P` in the log.
        std::vector<std::string> args = target ? resume_args(target->session_id.value_or("s-1"), "again")
                                               : std::vector<std::string>{"--bg", "--", "fix the build"};
        // `target` is moved only here, after the session and the arguments were built from it.
        return ClaudeLaunch{agent_, std::move(args), std::move(session), std::move(target), scoped, t, sink};
    }

    // Waits until the run of `bg_id` no longer runs.
    bool run_gone(const std::string& bg_id) {
        // Without a recorded pid the answer is false, so a run that never started does not pass as
        // one that ended.
        const auto pid = fake_.run_pid(bg_id);
        if (!pid) return false;
        for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
            if (!process_running(*pid)) return true;
            ::usleep(10'000);
        }
        return false;
    }

    // Declared first and so destroyed last: the setup holds on to its blocking pool, and the sink
    // and receiver go before it as well.
    runtime::Runtime rt_;
    FakeClaude fake_;
    std::shared_ptr<ClaudeSetup> setup_;
    std::shared_ptr<config::ResolvedAgent> agent_ = fake_.agent();
    // Empty until launch() fills it, so a test may look into it only after that.
    std::optional<TurnSink> sink_;
    runtime::Receiver<TurnEvent> events_;
};

// Waits until nothing of the process group runs (a killed process may take
// a moment to die).
bool group_ends(pid_t group) {
    // Looks once before the first pause, so a group that is already gone costs no wait. After 20 s
    // it gives up.
    for (const auto until = Clock::now() + 20s; Clock::now() < until; ::usleep(10'000)) {
        if (!group_alive(group)) return true;
    }
    return false;
}

// ---- the tracker ----

TEST(AgentClaudeProcesses, AProcessIsKnownByItsPidAndStartTime) {
    const auto own = read_process_identity(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->pid, ::getpid());
    EXPECT_GT(own->start_time, 0u);
    // To kill(), 0 and negative numbers mean process groups rather than one process. Neither may
    // yield an identity.
    EXPECT_FALSE(read_process_identity(0));
    EXPECT_FALSE(read_process_identity(-5));

    // A zombie has no identity.
    SleepProcess sleeper;
    // The sleeper must be readable while it lives, or the missing identity after the kill would
    // prove nothing.
    ASSERT_TRUE(read_process_identity(sleeper.pid()));
    sleeper.kill_it();
    bool zombie = false;
    for (const auto until = Clock::now() + 20s; !zombie && Clock::now() < until; ::usleep(5'000)) {
        // A killed child keeps its /proc entry until its parent reaps it. Both conditions are
        // needed, since a process that is gone altogether has no identity either.
        zombie = !read_process_identity(sleeper.pid()) && fs::exists("/proc/" + std::to_string(sleeper.pid()));
    }
    EXPECT_TRUE(zombie);
}

TEST_F(AgentClaudeRuns, TheTrackerRemembersListedProcessesAndForgetsThem) {
    auto t = tracker();
    SleepProcess sleeper;
    SessionEntry entry;
    entry.pid = sleeper.pid();
    entry.has_pid = true;

    t.remember_session_process("b1", SessionEntry{.has_pid = true});  // no pid: nothing to remember
    EXPECT_FALSE(t.has_session_processes("b1"));
    t.remember_session_process("b1", SessionEntry{.pid = 0x7ffffff0, .has_pid = true});  // no such process
    EXPECT_FALSE(t.has_session_processes("b1"));

    // Remembered twice on purpose: the size of 1 checked below shows that the same process is kept
    // once.
    t.remember_session_process("b1", entry);
    t.remember_session_process("b1", entry);
    const ClaudeSessionTracker copy = t;  // shares the map
    EXPECT_TRUE(copy.has_session_processes("b1"));
    EXPECT_EQ(t.processes->by_bg["b1"].size(), 1u);
    EXPECT_TRUE(t.session_process_alive("b1"));
    EXPECT_FALSE(t.session_process_alive("b2"));
    // Forgetting a run that was never remembered is allowed. Forgetting b1 through the copy must
    // then show in `t`.
    t.forget_session_processes("b2");
    copy.forget_session_processes("b1");
    EXPECT_FALSE(t.has_session_processes("b1"));

    // The same pid with another start time is another process.
    const auto identity = read_process_identity(sleeper.pid()).value();
    t.processes->by_bg["b1"] = {ProcessIdentity{identity.pid, identity.start_time + 1}};
    EXPECT_FALSE(t.session_process_alive("b1"));

    // b3 is listed as blocked with a live pid. Reading its activity also remembers that process,
    // as the check after it shows. b4 is not in the list and counts as idle.
    const auto list = parse_session_list(R"([{"id":"b3","pid":)" + std::to_string(sleeper.pid()) +
                                         R"(,"state":"blocked"}])")
                          .value();
    EXPECT_EQ(listed_activity(t, list, "b3"), Activity::Blocked);
    EXPECT_TRUE(t.session_process_alive("b3"));
    EXPECT_EQ(listed_activity(t, list, "b4"), Activity::Idle);
}

TEST_F(AgentClaudeRuns, ARunAlreadyGoneIsOkAtTheFirstPoll) {
    auto t = tracker();
    t.list_poll = 40s;  // any pause would outlast the test's limit
    // The list names only b2, so b1 is gone from it and nothing but the remembered process could
    // hold up the wait.
    fake_.set("state", R"([{"id":"b2","pid":5}])");
    // A reused pid (another start time) counts as gone.
    SleepProcess sleeper;
    const auto identity = read_process_identity(sleeper.pid()).value();
    t.processes->by_bg["b1"] = {ProcessIdentity{identity.pid, identity.start_time + 7}};
    // The expected result is true here, where the list does not name b1. The next test keeps b1
    // listed as stopped and expects false.
    EXPECT_EQ(on_loop(ensure_last_run_stopped(*agent_, t, "b1"), 20s), StoppedResult(true));
    EXPECT_FALSE(t.has_session_processes("b1"));
    // A single list call shows that the answer came from the first poll.
    EXPECT_EQ(fake_.count_calls("agents --json --all"), 1u);
}

TEST_F(AgentClaudeRuns, ARunListedWithoutAPidIsWaitedForUntilItsProcessExits) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    fake_.set("state", R"([{"id":"b1","state":"stopped"}])");
    // Long enough to be remembered while alive, short enough to end by itself during the wait.
    SleepProcess sleeper("0.1");
    SessionEntry entry;
    entry.pid = sleeper.pid();
    entry.has_pid = true;
    t.remember_session_process("b1", entry);
    // If the sleeper had ended before it was remembered, the wait below would have nothing to wait
    // for.
    ASSERT_TRUE(t.has_session_processes("b1"));

    const auto started = Clock::now();
    EXPECT_EQ(on_loop(ensure_last_run_stopped(*agent_, t, "b1")), StoppedResult(false));
    // The call may not return before `settle_pause` has passed, however early the process exits.
    EXPECT_GE(Clock::now() - started, t.settle_pause);
    EXPECT_TRUE(any_message_matches(log, "DEBUG parloxd::agent: agent 'helper': bg b1 exited [0-9]+ ms after the stop"))
        << log.joined_messages();
    EXPECT_FALSE(t.has_session_processes("b1"));
}

TEST_F(AgentClaudeRuns, ARunThatKeepsRunningPastTheDeadlineStopsTheTurn) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    // The sleeper is not killed in this first half, so the wait is sure to reach this deadline.
    t.stop_deadline = 1s;
    SleepProcess sleeper;
    fake_.set("state", R"([{"id":"b1","pid":)" + std::to_string(sleeper.pid()) + R"(,"state":"working"}])");

    const auto started = Clock::now();
    const auto result = on_loop(ensure_last_run_stopped(*agent_, t, "b1"));
    EXPECT_GE(Clock::now() - started, 1s);
    EXPECT_EQ(result, StoppedResult(std::unexpected(
                          "Agent 'helper': Claude Code did not stop the session's last run in time, so this turn "
                          "was not sent. Try it again in a moment.")));
    EXPECT_TRUE(log.contains("WARN parloxd::agent: agent 'helper': bg b1 still runs 1 s after `claude stop`"));
    // A wait that timed out keeps the process remembered, so the next attempt can still follow it.
    EXPECT_TRUE(t.session_process_alive("b1"));
    EXPECT_GT(fake_.count_calls("agents --json --all"), 1u);

    // Unlisted, but its process lives on: polled again until it is gone.
    fake_.set("state", "[]");
    // Raised again so that the kill after 300 ms ends the second wait, not the deadline.
    t.stop_deadline = 20s;
    // A coroutine lambda reads its captures from the lambda object, not from its own frame.
    // `killer` and `stopping` are therefore locals that stay in place until on_loop has returned.
    auto killer = [&]() -> runtime::Task<void> {
        co_await runtime::sleep_for(300ms);
        sleeper.kill_it();
    };
    auto stopping = [&]() -> runtime::Task<StoppedResult> {
        // Started from inside the loop and before the wait, so that the kill happens while the
        // wait is polling.
        runtime::spawn_task(rt_.executor(), "killer", killer());
        auto waiting = ensure_last_run_stopped(*agent_, t, "b1");
        StoppedResult r = co_await std::move(waiting);
        co_return r;
    };
    EXPECT_EQ(on_loop(stopping()), StoppedResult(true));
    EXPECT_FALSE(t.has_session_processes("b1"));
}

TEST_F(AgentClaudeRuns, StopAndWaitStopsFirstAndAFailedStopOnlyLogs) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    fake_.set("stop-fails", "");
    EXPECT_EQ(on_loop(stop_and_wait(*agent_, t, "b1")), StoppedResult(true));
    // The order is the point: the stop goes out first and the list is read after it, even though
    // the stop failed.
    EXPECT_EQ(fake_.calls(), (Lines{"stop b1", "agents --json --all"}));
    EXPECT_TRUE(log.contains("DEBUG parloxd::agent: agent 'helper': `claude stop b1` failed: no run b1"));
}

TEST_F(AgentClaudeRuns, StopWhenListedWaitsForAProcessThenStopsAnyway) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    // At 250 ms a wait of 5 s takes about 20 list calls, against about 100 at the fixture's 50 ms.
    t.list_poll = 250ms;
    // Listed, but without a pid, which does not count as listed with a process.
    fake_.set("state", R"([{"id":"b1","state":"done"}])");
    const auto started = Clock::now();
    EXPECT_TRUE(on_loop(stop_when_listed(*agent_, t, "b1")));
    EXPECT_GE(Clock::now() - started, 5s);
    EXPECT_TRUE(log.contains(
        "agent 'helper': bg b1 is not listed with a process after the resume; stopping it anyway"));
    EXPECT_EQ(fake_.calls().back(), "stop b1");

    // Listed with one, it is stopped at once.
    SleepProcess sleeper;
    fake_.set("state", R"([{"id":"b2","pid":)" + std::to_string(sleeper.pid()) + "}]");
    EXPECT_TRUE(on_loop(stop_when_listed(*agent_, t, "b2")));
    // The pid found in the list was remembered on the way, so a later wait can follow this
    // process.
    EXPECT_TRUE(t.session_process_alive("b2"));
    EXPECT_EQ(fake_.calls().back(), "stop b2");
}

TEST_F(AgentClaudeRuns, TheDriverRecordBuildsItsHookCommand) {
    ClaudeDriver driver(rt_.executor(), "/usr/bin/parlox", "/run/user/1000/parlox sock", fake_.setup(rt_.blocking()));
    // The socket path contains a blank and must be quoted to stay one argument; the program's path
    // needs no quotes.
    EXPECT_EQ(driver.hook_command, "/usr/bin/parlox agent-hook --socket '/run/user/1000/parlox sock'");
    // Compared with the live answer, not a fixed value, because the tests themselves may run
    // inside a service.
    EXPECT_EQ(driver.scoped, runs_inside_service());
}

// ---- reading the launch's output ----

TEST(AgentClaudeLaunchText, TheBgIdAndTheCopyNote) {
    // `out` is the text to read and `id` the expected result, none where nothing may be found.
    // Both tables below use it.
    struct Case {
        std::string out;
        std::optional<std::string> id;
    };
    // The word must open its line, apart from blanks, and the middle dot must follow it, with or
    // without blanks around it. A colon or a full stop in its place does not count. An id such as
    // `-rf` is refused: passed on to `claude stop`, it would read as an option.
    const std::vector<Case> bg = {
        {"backgrounded · abc-123\n", "abc-123"},
        {"Starting…\r\n  backgrounded   ·   x9 (attach with claude attach x9)\r\n", "x9"},
        {"backgrounded·tight", "tight"},
        {"backgrounded · a_b\nbackgrounded · later\n", "later"},
        {"backgrounded · -rf\n", std::nullopt},
        {"backgrounded: x\n", std::nullopt},
        {"backgrounded . x\n", std::nullopt},
        {"backgrounded ·\n", std::nullopt},
        {"it was backgrounded · x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : bg) EXPECT_EQ(parse_bg_id(c.out), c.id) << c.out;

    // The full stop that ends the sentence is not part of the id, so `N-2.` gives `N-2`. A note
    // without a name is passed over for a later one that has it, and `--all` is refused because of
    // its dashes.
    const std::vector<Case> notes = {
        {"resumed: started a copy as N-2.\n", "N-2"},
        {"x\nstarted a copy as \nstarted a copy as Q\n", "Q"},
        {"started a copy as --all\n", std::nullopt},
        {"started a copy of it\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : notes) EXPECT_EQ(find_copy_note(c.out), c.id) << c.out;
}

TEST(AgentClaudeLaunchText, WhichCopyAResumeRemoves) {
    using O = std::optional<std::string>;
    struct Case {
        O target;
        std::string new_bg;
        O note;
        O copy;
    };
    // A note that names a run other than the target wins: P, N, Q gives Q. Failing that, a new id
    // that differs from the target is the copy: P, N gives N. A note naming the target itself
    // changes nothing, so P, P, P gives none and P, N, P gives N. Without a target, a new id alone
    // is no copy.
    const std::vector<Case> cases = {
        {std::nullopt, "N", std::nullopt, std::nullopt}, {"P", "P", std::nullopt, std::nullopt},
        {"P", "N", std::nullopt, "N"},                   {"P", "P", "P", std::nullopt},
        {"P", "N", "P", "N"},                            {"P", "P", "Q", "Q"},
        {"P", "N", "Q", "Q"},                            {std::nullopt, "N", "Q", "Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy_to_remove(c.target, c.new_bg, c.note), c.copy)
            << c.target.value_or("-") << " " << c.new_bg << " " << c.note.value_or("-");
    }
    // The session id is preferred, then the bg id, then a general phrase when neither is known.
    EXPECT_EQ(resume_target_label({"s-1", "P"}), "session s-1");
    EXPECT_EQ(resume_target_label({std::nullopt, "P"}), "bg P");
    EXPECT_EQ(resume_target_label({}), "the session");
}

// ---- launches ----

TEST_F(AgentClaudeRuns, ANewSessionIsLaunchedAndReportedAndNeverLooksForCopies) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    fake_.set("bg-id", "b7");
    // Given this note, copy_to_remove would name Q even without a target. A launch that resumes
    // nothing must log the line and leave Q alone.
    fake_.set("copy-note", "Q");
    const auto outcome = on_loop(launch_claude_session(launch(t)));
    AgentSession expected{.bg_id = "b7"};
    EXPECT_EQ(outcome, LaunchOutcome(LaunchOutcome::Launched{"b7", expected}));
    // The launch is the only call, so no list, stop or rm followed it.
    EXPECT_EQ(fake_.calls(), Lines{"--bg -- fix the build"});
    // The session is reported in two ways, as the sink's latest session and as an event on the
    // channel, and both must agree.
    EXPECT_EQ(sink_->latest_session(), expected);
    auto event = events_.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, TurnEvent(TurnEvent::Session{expected}));
    EXPECT_TRUE(log.contains("INFO parloxd::agent: agent 'helper': claude: resumed: started a copy as Q"));
    EXPECT_FALSE(log.contains("copy (bg"));
}

TEST_F(AgentClaudeRuns, AFailedLaunchSaysWhatClaudeSaid) {
    LogCapture log("parloxd::agent=info");
    auto t = tracker();
    struct Case {
        std::string scenario;
        std::string text;
    };
    // Each scenario ends without a usable run, and each has its own text: the trust case tells the
    // user what to do, the other two pass on what claude printed.
    const std::vector<Case> cases = {
        {"untrusted", "Agent 'helper': Claude Code does not trust this folder yet. Open " + fake_.work().string() +
                          " in Claude Code once and accept the trust prompt."},
        {"fail", "Agent 'helper': `" + agent_->command + " --bg` failed: the model is overloaded"},
        {"noid", "Agent 'helper': `" + agent_->command + " --bg` printed no session id: started something"},
    };
    for (const auto& c : cases) {
        fake_.set("scenario", c.scenario);
        EXPECT_EQ(on_loop(launch_claude_session(launch(t))), LaunchOutcome(LaunchOutcome::Failed{c.text}))
            << c.scenario;
        // A failed launch must not leave a session behind that a later turn would try to resume.
        EXPECT_FALSE(sink_->latest_session()) << c.scenario;
    }
    // Every stderr line is logged, failed run or not.
    EXPECT_TRUE(log.contains("INFO parloxd::agent: agent 'helper': claude: warning: an old node"));
    EXPECT_TRUE(log.contains("INFO parloxd::agent: agent 'helper': claude: note: see the docs"));

    auto gone = fake_.agent();
    // Points to a directory that is not there; the failure must name it.
    gone->dir = fake_.work() / "gone";
    auto l = launch(t);
    l.agent = gone;
    EXPECT_EQ(on_loop(launch_claude_session(std::move(l))),
              LaunchOutcome(LaunchOutcome::Failed{"Agent 'helper': its dir " + gone->dir.string() + " does not exist."}));
}

TEST_F(AgentClaudeRuns, AResumeThatContinuesInPlaceIsLaunched) {
    auto t = tracker();
    // The new run has the target's own id, so the resume went on in place and there is no copy to
    // remove.
    fake_.set("bg-id", "P");
    const auto outcome = on_loop(launch_claude_session(launch(t, ResumeTarget{"s-1", "P"})));
    EXPECT_EQ(outcome, LaunchOutcome(LaunchOutcome::Launched{"P", AgentSession{.session_id = "s-1", .bg_id = "P"}}));
    EXPECT_EQ(fake_.calls(), Lines{"--bg --resume s-1 -- again"});
}

TEST_F(AgentClaudeRuns, ACopyThatIsNeverListedIsStillStoppedAndAFailingRmOnlyWarns) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    t.list_poll = 250ms;
    // N differs from the target's P, so the new run itself is the copy.
    fake_.set("bg-id", "N");
    fake_.set("rm-fails", "");
    const auto started = Clock::now();
    const auto outcome = on_loop(launch_claude_session(launch(t, ResumeTarget{"s-1", "P"})));
    // The fake does not list N with a process, so the wait for it runs its full 5 s before the
    // stop is sent anyway.
    EXPECT_GE(Clock::now() - started, 5s);
    EXPECT_EQ(outcome, LaunchOutcome(LaunchOutcome::CopyRemoved{"N"}));
    EXPECT_TRUE(log.contains("WARN parloxd::agent: agent 'helper': resuming session s-1 started a copy (bg N) "
                             "instead of continuing in place; stopping and removing the copy"));
    EXPECT_TRUE(log.contains("DEBUG parloxd::agent: agent 'helper': the copy N is not listed; stopping it anyway"));
    EXPECT_TRUE(log.contains("WARN parloxd::agent: agent 'helper': cannot remove the copy N: `claude rm N` failed: "
                             "cannot remove N"));
    const Lines calls = fake_.calls();
    ASSERT_GE(calls.size(), 4u);
    // `stop N` is third from the end because one call stands between it and `rm N`: the look at
    // the list that follows a stop.
    EXPECT_EQ(calls.end()[-3], "stop N");
    EXPECT_EQ(calls.back(), "rm N");
    // The failing rm comes after the stop, so the copy's process has ended all the same.
    EXPECT_TRUE(run_gone("N"));
    EXPECT_FALSE(sink_->latest_session()) << "a copy is never the turn's session";
}

TEST_F(AgentClaudeRuns, ACopyNoteDecidesWhatIsRemoved) {
    LogCapture log("parloxd::agent=debug");
    auto t = tracker();
    t.copy_list_deadline = 200ms;
    fake_.set("bg-id", "P");

    // The note names the session itself: resume again.
    fake_.set("copy-note", "P");
    // New id, target and note are all P. copy_to_remove finds no copy in that case, yet the
    // outcome must be ResumeAgain, not Launched.
    EXPECT_EQ(on_loop(launch_claude_session(launch(t, ResumeTarget{std::nullopt, "P"}))),
              LaunchOutcome(LaunchOutcome::ResumeAgain{"P"}));
    EXPECT_TRUE(log.contains("agent 'helper': the resume's copy note names the session itself (bg P); stopping it "
                             "to resume once more"));

    // It names another run, which is listed: that one goes.
    fake_.set("copy-note", "Q");
    SleepProcess copy;
    // Q is backed by a real process, so the copy is found in the list with a live pid and can be
    // followed until it ends.
    fake_.set("state", R"([{"id":"Q","pid":)" + std::to_string(copy.pid()) + R"(,"state":"working"}])");
    fake_.set("pid-Q", std::to_string(copy.pid()));
    // Once the stop has been sent the list is empty, so the wait for Q can finish and the rm can
    // follow.
    fake_.set("state-after-stop", "[]");
    EXPECT_EQ(on_loop(launch_claude_session(launch(t, ResumeTarget{std::nullopt, "P"}))),
              LaunchOutcome(LaunchOutcome::CopyRemoved{"Q"}));
    EXPECT_TRUE(log.contains("resuming bg P started a copy (bg Q)"));
    EXPECT_TRUE(log.contains("INFO parloxd::agent: agent 'helper': removed the copy Q"));
    // A removed copy must not stay remembered, or a later wait on Q would look for its process.
    EXPECT_FALSE(t.has_session_processes("Q"));
    EXPECT_EQ(fake_.calls().back(), "rm Q");
}

TEST_F(AgentClaudeRuns, AStopDuringTheLaunchStopsTheNewRun) {
    LogCapture log("parloxd::agent=info");
    auto t = tracker();
    fake_.set("bg-id", "b1");
    fake_.set("state.in", R"([{"id":"b1","pid":@PID@,"state":"working"}])");
    auto l = launch(t);
    // Stopped before the launch begins. The fake is still started, as the calls below show, and
    // the stop takes effect once the new run's bg id is known, because only then is there
    // something to stop.
    l.sink.stop();
    EXPECT_EQ(on_loop(launch_claude_session(std::move(l))),
              LaunchOutcome(LaunchOutcome::Failed{"Agent 'helper': the turn was stopped."}));
    EXPECT_TRUE(log.contains("agent 'helper': the turn was stopped during the launch; stopping bg b1"));
    EXPECT_EQ(fake_.calls(), (Lines{"--bg -- fix the build", "agents --json --all", "stop b1"}));
    EXPECT_TRUE(run_gone("b1"));
    // The run stays remembered after the stop, so a later turn can wait for its process to end.
    EXPECT_TRUE(t.has_session_processes("b1"));
}

TEST_F(AgentClaudeRuns, AScopedLaunchFallsBackAsSystemdRunAllows) {
    struct Case {
        FakeServiceManager::RunMode mode;
        bool missing;
        std::size_t scope_calls;
        std::string line;
    };
    // PassThrough needs one systemd-run call. TooOld needs two, the second without the option it
    // does not know. NoBus fails once and claude is then started directly. In the last row the
    // tool is missing, so no call is recorded at all.
    const std::vector<Case> cases = {
        {FakeServiceManager::RunMode::PassThrough, false, 1,
         "DEBUG parloxd::agent: agent 'helper': launched in a scope of its own"},
        {FakeServiceManager::RunMode::TooOld, false, 2,
         "DEBUG parloxd::agent: agent 'helper': systemd-run has no --expand-environment (older than 254, which "
         "expands nothing); launching without it"},
        {FakeServiceManager::RunMode::NoBus, false, 1,
         "WARN parloxd::agent: agent 'helper': cannot start claude in a scope of its own (Failed to connect to bus: "
         "No medium found); starting it directly, so Claude Code's background service may run inside the parlox "
         "unit"},
        {FakeServiceManager::RunMode::PassThrough, true, 0,
         "DEBUG parloxd::agent: agent 'helper': systemd-run unavailable ("},
    };
    for (const auto& c : cases) {
        LogCapture log("parloxd::agent=debug");
        FakeServiceManager manager(c.mode);
        ServiceTools tools = manager.tools();
        // Names a file that does not exist in the manager's own directory, so starting systemd-run
        // itself fails.
        if (c.missing) tools.systemd_run = (manager.dir() / "no-systemd-run").string();
        auto t = tracker(tools);
        // `fake_` serves all rows, so calls left from the row before would break the comparison at
        // the end of the loop.
        fake_.remove("calls");
        const auto outcome = on_loop(launch_claude_session(launch(t, std::nullopt, true)));
        // However the launch gets there, the outcome is the same; only the log and the systemd-run
        // calls tell the rows apart.
        EXPECT_EQ(outcome, LaunchOutcome(LaunchOutcome::Launched{"b1", AgentSession{.bg_id = "b1"}})) << c.line;
        EXPECT_EQ(log.count(c.line), 1u) << log.joined_messages();
        const Lines scope_calls = manager.systemd_run_calls();
        EXPECT_EQ(scope_calls.size(), c.scope_calls) << c.line;
        if (!scope_calls.empty()) {
            // The last call is the one compared, since under TooOld the first still carried the
            // option and was refused.
            EXPECT_EQ(scope_calls.back(), "--user --scope --quiet --collect " +
                                              std::string(c.mode == FakeServiceManager::RunMode::TooOld
                                                              ? ""
                                                              : "--expand-environment=no ") +
                                              "-- " + agent_->command + " --bg -- fix the build");
        }
        // The run itself, whether in a scope or directly.
        EXPECT_EQ(fake_.calls(), Lines{"--bg -- fix the build"}) << c.line;
    }
}

TEST_F(AgentClaudeRuns, TheLaunchTaskOutlivesItsRequesterAndEndsWithTheGroup) {
    auto t = tracker();
    runtime::TaskGroup launches(rt_.executor(), "claude launches");
    // The requester goes once the launch is in the group; the launch still reports its run.
    auto l = launch(t);
    // `l` is moved into the launch below, so a copy of its sink is kept to watch for the session.
    const TurnSink sink = l.sink;
    auto requester = runtime::spawn_task(rt_.executor(), "requester", spawn_claude_launch(launches, std::move(l)));
    // The requester may be aborted only once the group holds the launch; before that, the abort
    // could take the launch with it. The lambda is a temporary, but it lives until the whole
    // on_loop call ends, so the coroutine's captures stay valid.
    on_loop([&]() -> runtime::Task<bool> {
        while (launches.size() == 0) co_await runtime::sleep_for(1ms);
        co_return true;
    }());
    requester.abort();
    // With the requester gone, the session reaching the sink is the proof that the launch ran on.
    on_loop([&]() -> runtime::Task<bool> {
        while (!sink.latest_session()) co_await runtime::sleep_for(5ms);
        co_return true;
    }());
    EXPECT_EQ(sink.latest_session(), AgentSession{.bg_id = "b1"});
    EXPECT_TRUE(on_loop(launches.join(Clock::now() + 20s)));

    // Awaited, the outcome comes through the task.
    EXPECT_EQ(on_loop(spawn_claude_launch(launches, launch(t))),
              LaunchOutcome(LaunchOutcome::Launched{"b1", AgentSession{.bg_id = "b1"}}));

    // Aborted with the group (a launch held in its start), or not started once it is closed.
    fake_.set("list-sleep", "60");
    auto aborting = [&]() -> runtime::Task<LaunchOutcome> {
        auto l2 = launch(t);
        l2.args = {"agents"};  // the fake's slow list stands in for a slow start
        auto outcome = spawn_claude_launch(launches, std::move(l2));
        auto abort_soon = [&]() -> runtime::Task<void> {
            while (!fake_.get("agents-pid")) co_await runtime::sleep_for(5ms);
            launches.abort_all();
        };
        // Has to be started before the await below, which returns only when the launch has ended.
        runtime::spawn_task(rt_.executor(), "abort", abort_soon());
        LaunchOutcome o = co_await std::move(outcome);
        co_return o;
    };
    EXPECT_EQ(on_loop(aborting()), LaunchOutcome(LaunchOutcome::Failed{
                                       "the launch task failed: task 'agent 'helper' launch' was aborted"}));
    // Ending the task is not enough: the process it had started must go too. The recorded pid
    // serves as the group id here, so the fake has to lead a group of its own.
    EXPECT_TRUE(group_ends(std::stoi(fake_.get("agents-pid").value())));
    fake_.remove("list-sleep");
    // A closed group takes no new task. The refusal must reach the caller as a Failed outcome with
    // the same opening words, so only those are compared.
    launches.close();
    const auto refused = on_loop(spawn_claude_launch(launches, launch(t)));
    EXPECT_TRUE(std::get<LaunchOutcome::Failed>(refused.value).text.starts_with("the launch task failed: "));
}

}  // namespace
