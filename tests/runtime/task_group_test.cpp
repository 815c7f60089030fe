/*
 * Checks how a group keeps count of its tasks: they leave it when they end, join waits for the
 * rest up to a deadline, and abort_all or the destructor ends what is left. Frames are counted
 * apart from the group's own size, so a task that left the group but kept its frame would show.
 * Failures are looked for in the log, since join answers just whether the tasks ended.
 */
#include "runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"
#include "support/log_capture.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using testing::run_limited;

// Counts the tasks whose frames are alive; a frame ends however its task ends.
struct Alive {
    // Keeps a reference, so the counter has to outlive each frame that counts itself in it.
    explicit Alive(int& n) : n_(n) { ++n_; }
    ~Alive() { --n_; }
    int& n_;
};

Task<void> sleeper(int& alive, std::chrono::milliseconds d) {
    // Counted once the body runs, not when the task is made; a task that never started does not
    // show.
    Alive a(alive);
    co_await sleep_for(d);
}

TEST(TaskGroup, JoinPastItsDeadlineWithAStuckTaskAnswersFalseUntilAborted) {
    LogCapture log;
    Runtime rt;
    TaskGroup group(rt.executor(), "session");
    int alive = 0;
    run_limited(rt, [&]() -> Task<void> {
        EXPECT_TRUE(group.spawn("quick", sleeper(alive, 1ms)));
        EXPECT_TRUE(group.spawn("stuck", sleeper(alive, 60s)));
        const auto start = std::chrono::steady_clock::now();
        // "quick" ends well within the 50 ms, "stuck" does not, so the answer is false and one
        // task remains.
        EXPECT_FALSE(co_await group.join(std::chrono::steady_clock::now() + 50ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(group.size(), 1u);  // join did not abort it
        EXPECT_FALSE(co_await group.join(std::chrono::steady_clock::now() - 1s));  // already past
        group.abort_all();
        EXPECT_TRUE(co_await group.join(std::chrono::steady_clock::now() + 2s));
    }());
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(log.contains("tasks of 'session' still running at the deadline: stuck"));
    EXPECT_FALSE(log.contains("failed"));  // an abort is no failure
}

TEST(TaskGroup, FinishedTasksLeaveAtOnceAndFailuresAreLogged) {
    LogCapture log;
    Runtime rt;
    TaskGroup group(rt.executor(), "connections");
    int alive = 0;
    run_limited(rt, [&]() -> Task<void> {
        group.spawn("long", sleeper(alive, 60s));
        for (int i = 0; i < 50; ++i) group.spawn("short", sleeper(alive, 1ms));
        group.spawn("bad", []() -> Task<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        }());
        // 1 long + 50 short + 1 bad = 52. Nothing is awaited between the spawns and this line, so
        // no task has had a turn to end.
        EXPECT_EQ(group.size(), 52u);
        co_await sleep_for(50ms);
        // The 50 short tasks and the failed one left without any join; "long" remains.
        EXPECT_EQ(group.size(), 1u);
        group.abort_all();
        EXPECT_TRUE(co_await group.join(std::chrono::steady_clock::now() + 2s));
    }());
    EXPECT_TRUE(log.contains("task 'bad' failed: boom"));
}

TEST(TaskGroup, AClosedGroupRefusesAndTheDestructorAbortsWhatIsLeft) {
    Runtime rt;
    // Declared outside the block because the aborted frame still counts itself down after the
    // group is destroyed.
    int alive = 0;
    bool late_ran = false;
    {
        TaskGroup group(rt.executor(), "subsystem");
        group.spawn("waiter", sleeper(alive, 60s));
        // spawn leaves the body to the loop, so the loop has to turn before the waiter counts as
        // alive.
        run_limited(rt, sleep_for(10ms));
        EXPECT_EQ(alive, 1);
        group.close();
        EXPECT_FALSE(group.spawn("late", [](bool& ran) -> Task<void> {
            ran = true;
            co_return;
        }(late_ran)));
    }
    // The aborted task ends at the loop's next turn.
    run_limited(rt, sleep_for(10ms));
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(late_ran);
}

// Started in the call: a body that never waits has ended (and left the group)
// when spawn_now returns; one that waits goes on after the call, and an
// abort or a failure after its first step reaches it as with spawn.
TEST(TaskGroup, SpawnNowRunsTheBodyToItsFirstWaitInsideTheCall) {
    LogCapture log;
    Runtime rt;
    TaskGroup group(rt.executor(), "connections");
    int alive = 0;
    run_limited(rt, [&]() -> Task<void> {
        int steps = 0;
        EXPECT_TRUE(group.spawn_now("at once", [](int& n) -> Task<void> {
            ++n;
            co_return;
        }(steps)));
        // Nothing was awaited since the call, so the step must have been taken inside spawn_now.
        EXPECT_EQ(steps, 1);
        EXPECT_EQ(group.size(), 0u);

        // Each waits for the test's word, not for a clock.
        auto [go, go_heard] = make_oneshot<bool>();
        bool woke = false;
        // The receiver is moved into a parameter, so the frame owns it for as long as it waits.
        EXPECT_TRUE(group.spawn_now("waits", [](int& n, bool& w, OneShotReceiver<bool> word) -> Task<void> {
            ++n;
            (void)co_await word.recv();
            w = true;
        }(steps, woke, std::move(go_heard))));
        // The first body made it 1 and this one 2, up to its wait; what follows the wait has not
        // run.
        EXPECT_EQ(steps, 2);
        EXPECT_FALSE(woke);
        EXPECT_EQ(group.size(), 1u);
        go.send(true);
        EXPECT_TRUE(co_await group.join(std::chrono::steady_clock::now() + 5s));
        EXPECT_TRUE(woke);

        auto [fail, fail_heard] = make_oneshot<bool>();
        group.spawn_now("bad", [](OneShotReceiver<bool> word) -> Task<void> {
            (void)co_await word.recv();
            // Thrown after the first wait, so the failure comes from the loop and not out of the
            // spawn_now call.
            throw std::runtime_error("boom");
        }(std::move(fail_heard)));
        fail.send(true);
        EXPECT_TRUE(co_await group.join(std::chrono::steady_clock::now() + 5s));  // "bad" has failed
        group.spawn_now("stuck", sleeper(alive, 60s));
        // Already 1 without a turn of the loop, unlike a task started with spawn.
        EXPECT_EQ(alive, 1);
        group.abort_all();
        EXPECT_TRUE(co_await group.join(std::chrono::steady_clock::now() + 5s));
        EXPECT_EQ(alive, 0);

        group.close();
        EXPECT_FALSE(group.spawn_now("late", [](int& n) -> Task<void> {
            ++n;
            co_return;
        }(steps)));
        // Still 2: a closed group must refuse before the body takes its first step.
        EXPECT_EQ(steps, 2);
    }());
    EXPECT_TRUE(log.contains("task 'bad' failed: boom"));
}

}  // namespace
}  // namespace parlox::runtime
