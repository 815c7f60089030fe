/*
 * Runs hook commands through a real shell and judges them by the files they write, the log lines
 * and whether their processes live. In the worker tests an activity state goes into a watch,
 * hooks_worker reacts on the runtime, and the test thread waits for the effect. The later tests
 * skip the worker and give commands straight to HookProcesses::run_hook from a task. Hooks run
 * beside the test, so most results are polled for before they are compared.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "hooks/hooks.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_mpris_player.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace std::chrono_literals;
using ipc::ActivityState;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;

namespace {

// Polls `done` for up to ten seconds.
template <typename F>
bool eventually(F done) {
    // The deadline is looked at only after a failed try, so the condition is tested at least once.
    // A steady clock keeps a change of the system time from shortening the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string file_text(const std::filesystem::path& p) {
    // A file that does not exist yet reads as an empty string, so callers can poll before the
    // shell has created it.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The worker on a loop of its own thread, fed through the activity watch.
struct WorkerRig {
    explicit WorkerRig(config::HooksConfig settings, hooks::HooksOptions opts = {}) : options(std::move(opts)) {
        // The process table must exist before the worker is spawned, because the worker is given
        // *hooks.
        hooks.emplace(rt.executor(), options.hook_limit);
        // The closure of this coroutine lives until block_on returns, which keeps its captured
        // references valid for the whole run.
        rt.block_on([&]() -> runtime::Task<void> {
            group.emplace(rt.executor(), "test hooks worker");
            group->spawn("hooks worker",
                         hooks::hooks_worker(settings, activity.subscribe(), options, rt.blocking(), *hooks));
            co_return;
        }());
    }
    ~WorkerRig() {
        // The worker is aborted and joined first, so it can start no further hook once the process
        // table is being stopped. Each wait gets its own ten seconds, counted from its own call.
        rt.block_on([&]() -> runtime::Task<void> {
            group->abort_all();
            co_await group->join(std::chrono::steady_clock::now() + 10s);
            co_await hooks->stop(std::chrono::steady_clock::now() + 10s);
        }());
    }
    std::size_t running() {
        // The count is fetched by a task on the runtime, so the test thread does not touch the
        // process table while the worker may be using it.
        return rt.block_on([&]() -> runtime::Task<std::size_t> { co_return hooks->running(); }());
    }

    hooks::HooksOptions options;
    // Declared before the group and the hooks, so it is destroyed after them: both were built on
    // its executor.
    runtime::Runtime rt{{.own_thread = true}};
    runtime::Watch<ActivityState> activity{ActivityState::Idle};
    std::optional<hooks::HookProcesses> hooks;
    std::optional<runtime::TaskGroup> group;
};

}  // namespace

TEST(HooksWorker, TheStartAndStopActionsRunOncePerRecording) {
    TempDir dir;
    const auto out = dir / "events";
    // Appending keeps both the order and the number of runs: a hook that ran twice would leave a
    // second line.
    WorkerRig rig({.on_record_start = "echo start >> '" + out.string() + "'",
                   .on_record_stop = "echo stop >> '" + out.string() + "'"});
    rig.activity.send(ActivityState::Recording);
    // Waiting before the next state is sent ties each line to the change that caused it.
    ASSERT_TRUE(eventually([&] { return file_text(out) == "start\n"; })) << file_text(out);
    rig.activity.send(ActivityState::Transcribing);
    ASSERT_TRUE(eventually([&] { return file_text(out) == "start\nstop\n"; })) << file_text(out);
    // Transcribing to idle is no edge; the next recording is.
    rig.activity.send(ActivityState::Idle);
    rig.activity.send(ActivityState::Recording);
    ASSERT_TRUE(eventually([&] { return file_text(out) == "start\nstop\nstart\n"; })) << file_text(out);
    // Once no hook is left running, the file is read again, so a surplus run still under way at
    // the last poll would show up as an extra line.
    ASSERT_TRUE(eventually([&] { return rig.running() == 0; }));
    EXPECT_EQ(file_text(out), "start\nstop\nstart\n");
}

TEST(HooksWorker, TheStartHookRunsAfterThePlayersArePaused) {
    if (!parlox::testing::DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    LogCapture log;
    parlox::testing::DbusDaemon bus;
    parlox::testing::FakeMprisPlayer player(bus.address(), "music", {.status = "Playing"});
    hooks::HooksOptions options;
    options.mpris.bus_address = bus.address();
    // Both hooks are the command "true", which leaves no trace of its own, so the log line is the
    // evidence that it ran. The two lines read alike and can be told apart only by position.
    WorkerRig rig({.media_auto_pause = true, .on_record_start = "true", .on_record_stop = "true"}, options);
    rig.activity.send(ActivityState::Recording);
    ASSERT_TRUE(log.wait_for("running hook: true", 10s)) << log.joined_messages();
    rig.activity.send(ActivityState::Idle);
    // The second hook line is the last of the four expected, so waiting for it lets the log be
    // read in one go afterwards.
    ASSERT_TRUE(eventually([&] { return log.count("running hook: true") == 2; })) << log.joined_messages();
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause", "Play"}));
    const auto lines = log.messages();
    // Text that is not found gives lines.size(). The strict comparisons below therefore also prove
    // that all four lines exist, since a missing one could not be smaller than the next or than
    // the size.
    auto index = [&](const std::string& text, std::size_t from = 0) {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return lines.size();
    };
    const auto paused = index("paused MPRIS player org.mpris.MediaPlayer2.music");
    const auto first_hook = index("running hook: true");
    const auto resumed = index("resumed MPRIS player org.mpris.MediaPlayer2.music");
    const auto second_hook = index("running hook: true", first_hook + 1);
    EXPECT_LT(paused, first_hook);
    EXPECT_LT(first_hook, resumed);
    EXPECT_LT(resumed, second_hook);
    EXPECT_LT(second_hook, lines.size());
}

TEST(HooksWorker, WithoutSettingsNothingHappens) {
    LogCapture log;
    {
        // The inner scope ends the worker before the log is examined, so it cannot add a line
        // after the check.
        WorkerRig rig({});
        rig.activity.send(ActivityState::Recording);
        rig.activity.send(ActivityState::Idle);
        EXPECT_EQ(rig.running(), 0u);
    }
    EXPECT_FALSE(log.contains("parlox::hooks")) << log.joined_messages();
    EXPECT_FALSE(log.contains("parlox::mpris")) << log.joined_messages();
}

TEST(RecordHooks, HowAHookEndsIsReported) {
    LogCapture log;
    runtime::Runtime rt{{.own_thread = true}};
    // Thirty seconds is far more than these commands need, so no time-out warning mixes with the
    // reports.
    hooks::HookProcesses hooks(rt.executor(), 30s);
    const auto running = [&] {
        return rt.block_on([&]() -> runtime::Task<std::size_t> { co_return hooks.running(); }());
    };
    rt.block_on([&]() -> runtime::Task<void> {
        hooks.run_hook("exit 3");
        hooks.run_hook("exit 0");
        // The shell sends the signal to itself, so it ends by signal 15 and has no exit status to
        // report.
        hooks.run_hook("kill -TERM $$");
        // Blank: nothing runs and nothing is said.
        hooks.run_hook("   ");
        hooks.run_hook("\t\n");
        co_return;
    }());
    ASSERT_TRUE(eventually([&] { return running() == 0; }));
    const auto lines = log.messages();
    std::vector<std::string> warnings;
    // Each warning is cut down to start at "hook `". A warning without that text would make substr
    // throw and fail the test.
    for (const auto& l : lines)
        if (l.find(" WARN ") != std::string::npos) warnings.push_back(l.substr(l.find("hook `")));
    // The hooks run side by side and may end in any order, so the warnings are sorted before
    // comparing. "exit 0" is a success and adds none.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::string>{"hook `exit 3` exited with exit status 3",
                                                  "hook `kill -TERM $$` exited with signal 15"}));
    EXPECT_EQ(log.count("running hook: "), 3u);
    rt.block_on(hooks.stop(std::chrono::steady_clock::now() + 5s));
}

TEST(RecordHooks, AHookPastItsLimitIsKilledWithWhatItStarted) {
    TempDir dir;
    const auto pid_file = dir / "background";
    // Whether what the hook started still ran when the time-out was logged:
    // the line says "killing", so the kill comes after it.
    std::mutex said_lock;
    std::string said;
    bool alive_when_said = false;
    {
        // A sink of its own is needed here because the background process has to be examined at
        // the very moment the line is logged, not afterwards.
        log::Options o;
        o.filter_value = "info";
        o.color = false;
        o.sink = [&](std::string_view line) {
            if (line.find("timed out") == std::string_view::npos) return;
            const std::string pid = file_text(pid_file);
            // The sink may be called from the runtime's thread while the test thread polls, so
            // both variables are guarded by the lock.
            std::lock_guard lock(said_lock);
            said = line.substr(line.find("hook `"));
            alive_when_said = !pid.empty() && parlox::testing::process_alive(std::stoi(pid));
        };
        log::init(o);
    }
    // The sink refers to local variables. This guard is declared after them and before the
    // runtime, so even when an ASSERT returns early the runtime goes first, then the log is set up
    // anew, and only then do the variables die.
    struct Restore {
        ~Restore() {
            log::Options o;
            o.color = false;
            o.stream = stderr;
            log::init(o);
        }
    } restore;
    runtime::Runtime rt{{.own_thread = true}};
    hooks::HookProcesses hooks(rt.executor(), 500ms);
    // The shell writes the pid of its background sleep and then sleeps itself. Both would last 60
    // seconds, so only the 500ms limit can end them in time.
    const std::string command = "sleep 60 & echo $! > '" + pid_file.string() + "'; sleep 60";
    rt.block_on([&]() -> runtime::Task<void> {
        hooks.run_hook(command);
        co_return;
    }());
    ASSERT_TRUE(eventually([&] { return !file_text(pid_file).empty(); }));
    const pid_t background = std::stoi(file_text(pid_file));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(said_lock);
        return !said.empty();
    }));
    {
        std::lock_guard lock(said_lock);
        EXPECT_EQ(said, "hook `" + command + "` timed out after 500ms, killing");
        EXPECT_TRUE(alive_when_said);
    }
    // The kill follows the log line, so the end of the background process has to be polled for.
    EXPECT_TRUE(eventually([&] { return !parlox::testing::process_alive(background); })) << background;
    rt.block_on(hooks.stop(std::chrono::steady_clock::now() + 5s));
}

TEST(RecordHooks, HooksStillRunningAtTheStopAreLeftAlone) {
    TempDir dir;
    const auto pid_file = dir / "hook";
    runtime::Runtime rt{{.own_thread = true}};
    hooks::HookProcesses hooks(rt.executor(), 30s);
    rt.block_on([&]() -> runtime::Task<void> {
        // exec replaces the shell with sleep under the same pid, so the number in the file is the
        // process that is checked and killed below.
        hooks.run_hook("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
        co_return;
    }());
    ASSERT_TRUE(eventually([&] { return !file_text(pid_file).empty(); }));
    const pid_t hook = std::stoi(file_text(pid_file));
    rt.block_on(hooks.stop(std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(parlox::testing::process_alive(hook));
    // Ours to end now: the daemon would have left it running.
    ::kill(hook, SIGKILL);
    // Waiting for the killed child collects its exit status, so no zombie stays behind.
    int status = 0;
    ::waitpid(hook, &status, 0);
}
