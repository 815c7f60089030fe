// The escalating stop of a turn child against real sh children, with a fake
// systemctl for the scope: what is signalled, how long it waits, what counts
// as ended, and that it runs once.

#include "agent/process/turn_scope.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "fake_service_manager.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// One wait after each of the three signals, so a stop that needs them all takes about 3 s, well
// inside the 30 s limit of `stop`.
constexpr StopWaits kShortWaits{1s, 1s, 1s};

// Polls until the process has exited but has not been waited for. The caller must not have reaped
// it: the status of a reaped pid can no longer be read, which counts here as "not yet".
bool becomes_zombie(pid_t pid) {
    return parlox::testing::eventually([&] {
        const auto status = read_process_status("/proc", pid);
        return status && status->state == 'Z';
    });
}

// Gathers the output across reads because the marker may arrive split between two of them. A read
// error or the end of the pipe throws, as otherwise the loop would go on without a child to wait
// for. The pipe is taken by reference and must outlive the task.
runtime::Task<void> read_until_ready(runtime::ChildPipe& out) {
    std::string seen;
    char buf[64];
    while (seen.find("ready\n") == std::string::npos) {
        auto reading = out.read_some(buf);
        Result<std::size_t> got = co_await std::move(reading);
        if (!got || *got == 0) throw std::runtime_error("the child ended before it was ready");
        seen.append(buf, *got);
    }
}

// The order of the members matters: `access_` points into `rt_` and uses the tools of `fake_`, and
// `jobs_` runs on the executor of `rt_`, so both are declared after what they use and destroyed
// before it.
class AgentTurnStop : public ::testing::Test {
protected:
    AgentTurnStop()
        : access_(std::make_shared<const ServiceAccess>(ServiceAccess{
              .pool = &rt_.blocking(), .tools = fake_.tools(), .timings = AgentTimings{.poll = 10ms}})) {}

    // Reapers may still be waiting when a test ends early. They are aborted and joined here, while
    // the runtime that runs them still exists.
    ~AgentTurnStop() override {
        jobs_.abort_all();
        rt_.block_on(jobs_.join(Clock::now() + 10s));
    }

    // `sh <fixture> <args…>` as a turn child (in the scope `unit`, whose
    // control group holds the child, when given), its exit told by a
    // reaper, once it says it is ready.
    std::shared_ptr<TurnProcess> start(const std::string& fixture, std::vector<std::string> args = {},
                                       std::optional<std::string> unit = std::nullopt) {
        args.insert(args.begin(), fixture_path(fixture).string());
        auto child = start_sh(rt_.executor(), std::move(args));
        std::unique_ptr<TurnScope> scope;
        if (unit) {
            // The pid is followed by a newline, the one-pid-per-line form in which the kernel
            // lists the members of a control group.
            fake_.add_scope(*unit, std::to_string(child.pid()) + "\n");
            scope = std::make_unique<TurnScope>(*unit, access_);
        }
        auto process = std::make_shared<TurnProcess>(child.pid(), std::move(scope), access_);
        // The pipe has to be taken out before the next line moves the whole child into the reaper.
        runtime::ChildPipe out = std::move(child.stdout_pipe());
        jobs_.spawn("reaper", reap_turn_child(process, std::move(child)));
        // Waiting for the marker keeps a test from signalling sh while it is still starting up,
        // when the default action would apply instead of what the script does.
        auto limited = runtime::with_timeout(10s, read_until_ready(out));
        if (!rt_.block_on(std::move(limited))) throw std::runtime_error(fixture + " was not ready in time");
        return process;
    }

    // Two results are folded into one here. A stop that exceeds 30 s throws and fails the test;
    // otherwise the inner value is returned, where nullopt means everything ended and a string
    // says what did not.
    std::optional<std::string> stop(const std::shared_ptr<TurnProcess>& process, StopWaits waits = kShortWaits) {
        auto limited = runtime::with_timeout(30s, stop_turn_scope(process, waits));
        auto outcome = rt_.block_on(std::move(limited));
        if (!outcome) throw std::runtime_error("the stop did not end: " + outcome.error().full_text());
        return *outcome;
    }

    runtime::Runtime rt_;
    FakeServiceManager fake_;
    std::shared_ptr<const ServiceAccess> access_;
    runtime::TaskGroup jobs_{rt_.executor(), "turn stop test"};
};

TEST_F(AgentTurnStop, AChildThatEndsOnSigintIsInterruptedOnceAndItsScopeStopped) {
    LogCapture log("parloxd::agent=debug");
    // Makes the fake scope empty once it gets SIGINT, so that the scope as well as the child has
    // ended after the first step.
    fake_.empty_on("t.scope", "SIGINT");
    auto process = start("stop_on_int.sh", {}, "t.scope");
    EXPECT_EQ(stop(process), std::nullopt);
    EXPECT_EQ(log.count("to its group, tree and scope"), 1u) << log.joined_messages();
    EXPECT_TRUE(log.contains("turn process " + std::to_string(process->pid()) + ": SIGINT to its group, tree and scope"));
    // The order counts: the control group is looked up first, then the signal is sent, then the
    // unit is stopped. No SIGTERM call follows because the first signal was enough.
    EXPECT_EQ(fake_.systemctl_calls(),
              (std::vector<std::string>{"show --property=ControlGroup --value t.scope", "kill --signal=SIGINT t.scope",
                                        "stop --no-block t.scope"}));
    EXPECT_EQ(process->scope()->cgroup_path(), fake_.dir() / "cgroup" / "app.slice" / "t.scope");
    ASSERT_TRUE(process->exit());
    // A code of 0 shows the script ended by itself after the interrupt and was not killed by the
    // signal.
    EXPECT_EQ((*process->exit())->code, 0);

    // A second stop returns the first result without a word or a signal.
    EXPECT_EQ(stop(process), std::nullopt);
    EXPECT_EQ(log.count("to its group, tree and scope"), 1u);
    EXPECT_EQ(fake_.systemctl_calls().size(), 3u);
}

TEST_F(AgentTurnStop, AChildIgnoringSigintAndSigtermIsKilledAboutFiveSecondsAfterSigint) {
    LogCapture log("parloxd::agent=debug");
    auto process = start("ignore_int_term.sh");
    std::optional<Clock::time_point> ended;
    const auto started = Clock::now();
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary lambda object, gone as soon as this
    // statement ends, while the coroutine is still suspended.
    jobs_.spawn("exit watch", [](std::shared_ptr<TurnProcess> p, std::optional<Clock::time_point>& at) -> runtime::Task<void> {
        auto waiting = wait_for_exit(p);
        (void)co_await std::move(waiting);
        at = Clock::now();
    }(process, ended));
    // Uses the default waits rather than the short ones, as the real timing up to SIGKILL is what
    // is measured.
    EXPECT_EQ(stop(process, AgentTimings{}.stop_waits), std::nullopt);
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended - started, 5s);
    EXPECT_LT(*ended - started, 6500ms);
    EXPECT_EQ((*process->exit())->signal, SIGKILL);
    for (const char* name : {"SIGINT", "SIGTERM", "SIGKILL"}) EXPECT_EQ(log.count(std::string(": ") + name + " to its group"), 1u) << name;
}

TEST_F(AgentTurnStop, AGrandchildThatLeftTheGroupIsSignalledDirectly) {
    TempDir dir;
    auto process = start("setsid_grandchild.sh", {dir.path().string()});
    const pid_t grandchild = std::stoi(read_file(dir / "grandchild"));
    // A signal to the child's group cannot reach a process in another group, so the INT noted
    // below must have been sent to the grandchild itself.
    ASSERT_NE(::getpgid(grandchild), process->pid()) << "the grandchild should have its own group";
    EXPECT_EQ(stop(process), std::nullopt);
    EXPECT_EQ(read_file(dir / "grandchild-got"), "INT\n");
    EXPECT_FALSE(parlox::testing::process_alive(grandchild));
    const auto recorded = process->descendants();
    EXPECT_TRUE(std::ranges::any_of(recorded, [&](const ProcessId& id) { return id.pid == grandchild; }));
}

TEST_F(AgentTurnStop, ADescendantCountsOnlyWhileItIsTheSameLivingProcess) {
    auto process = start("stop_on_int.sh");
    // An unrelated process under a recorded id with another start time (a
    // reused id), and a zombie.
    auto other = spawn_process({.argv = {"sleep", "30"}});
    auto zombie = spawn_process({.argv = {"true"}});
    ASSERT_TRUE(other && zombie);
    const auto other_status = read_process_status("/proc", other->pid);
    ASSERT_TRUE(other_status);
    // Right pid, wrong start time: the pair identifies a process, so this entry must not match the
    // running sleep.
    process->add_descendant({other->pid, other_status->start_time + 1});
    ASSERT_TRUE(becomes_zombie(zombie->pid));
    // The start time is the true one here, so being a zombie is the sole reason left for not
    // counting it.
    process->add_descendant({zombie->pid, read_process_status("/proc", zombie->pid)->start_time});

    EXPECT_EQ(process->live_descendants(), std::vector<pid_t>{});
    EXPECT_EQ(stop(process), std::nullopt);
    EXPECT_TRUE(parlox::testing::process_alive(other->pid)) << "the reused id was signalled";

    // The daemon itself is never signalled, even when recorded.
    static std::atomic<int> usr1{0};
    // A signal handler must be a plain function, so the lambda cannot capture; that is why the
    // counter is static.
    struct sigaction counting {};
    counting.sa_handler = [](int) { usr1.fetch_add(1); };
    struct sigaction old {};
    ::sigaction(SIGUSR1, &counting, &old);
    TurnProcess self_below(zombie->pid, nullptr, access_);
    self_below.add_descendant({::getpid(), read_process_status("/proc", ::getpid())->start_time});
    // The test process is listed as a living descendant, yet `signal_descendants` passes over it:
    // the exclusion happens when signalling, not when listing.
    EXPECT_EQ(self_below.live_descendants(), std::vector<pid_t>{::getpid()});
    self_below.signal_descendants(SIGUSR1);
    EXPECT_EQ(usr1.load(), 0);
    ::sigaction(SIGUSR1, &old, nullptr);

    for (pid_t pid : {other->pid, zombie->pid}) {
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
    }
}

TEST_F(AgentTurnStop, AGroupLeftWithOnlyAZombieHasEnded) {
    // A zombie stays in its group until its parent reaps it, which an init
    // that never reaps never does; the kernel's group probe still finds it.
    auto leader = spawn_process({.argv = {"sleep", "30"}});
    ASSERT_TRUE(leader);
    const pid_t group = leader->pid;
    // Forked directly so that this test is the parent and decides when the zombie is reaped. The
    // child leaves through `_exit`, which skips the exit handlers it inherited from the test
    // program.
    const pid_t member = ::fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        ::setpgid(0, group);
        ::_exit(0);
    }
    ASSERT_TRUE(becomes_zombie(member));
    ASSERT_EQ(read_process_status("/proc", member)->group, group);
    ::kill(group, SIGKILL);
    int st = 0;
    ::waitpid(group, &st, 0);
    // Signal 0 delivers nothing and merely asks whether the group exists. Success proves that this
    // probe alone could not tell that the group has ended.
    ASSERT_EQ(::kill(-group, 0), 0) << "the zombie should still count for the kernel";

    TurnProcess process(group, nullptr, access_);
    EXPECT_FALSE(process.has_ended()) << "not before its exit is told";
    // `st` still holds the wait status of the leader killed above. With the exit told and just a
    // zombie left in the group, both conditions for having ended are met.
    process.publish_exit(ExitStatus::from_wait_status(st));
    EXPECT_TRUE(process.has_ended());
    ::waitpid(member, &st, 0);
}

TEST_F(AgentTurnStop, AStopCutHalfWayStartsAfreshNextTime) {
    LogCapture log("parloxd::agent=debug");
    TempDir dir;
    auto process = start("int_noted_term_ends.sh", {(dir / "ints").string()});
    {
        // With a first wait of 10 s, the cut at 300 ms falls after SIGINT and long before SIGTERM.
        auto cut = runtime::with_timeout(300ms, stop_turn_scope(process, {10s, 10s, 10s}));
        EXPECT_FALSE(rt_.block_on(std::move(cut)));
    }
    // A cut stop must leave no result behind, or the next call would return it instead of stopping
    // anything.
    EXPECT_FALSE(process->stop_result().get());
    EXPECT_EQ(stop(process), std::nullopt);
    // One SIGINT from the cut stop and one from the fresh one; SIGTERM was reached by the second
    // alone.
    EXPECT_EQ(log.count(": SIGINT to its group"), 2u) << log.joined_messages();
    EXPECT_EQ(log.count(": SIGTERM to its group"), 1u);
    EXPECT_EQ(read_file(dir / "ints"), "INT\nINT\n");
}

TEST_F(AgentTurnStop, AnExitNeverToldRunsAllThreeStepsAndSaysSo) {
    LogCapture log("parloxd::agent=debug");
    // The child ends at once, but nothing reaps it or tells its exit.
    auto child = start_sh(rt_.executor(), {"-c", "exit 0"});
    // `child` stays in this test unreaped, so the pid remains a zombie and no exit is published.
    // Each step therefore waits out its 100 ms, and the stop ends with a sentence instead of
    // nullopt.
    auto process = std::make_shared<TurnProcess>(child.pid(), nullptr, access_);
    EXPECT_EQ(stop(process, {100ms, 100ms, 100ms}),
              "its process " + std::to_string(child.pid()) + " or one it started did not exit");
    for (const char* name : {"SIGINT", "SIGTERM", "SIGKILL"}) EXPECT_EQ(log.count(std::string(": ") + name + " to its group"), 1u) << name;
}

}  // namespace
