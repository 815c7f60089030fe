/*
 * Checks what becomes of a spawned task when it returns, throws or is aborted, as seen through its
 * handle's join and the captured log. Test bodies run on the runtime under a time limit, so a join
 * that never ends fails instead of hanging. The last test gives the runtime a thread of its own
 * and aborts from yet another thread.
 */
#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"
#include "support/log_capture.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using testing::run_limited;

TEST(Spawn, FailingTaskIsLoggedAndTheRuntimeGoesOn) {
    LogCapture log;
    Runtime rt;
    std::atomic<bool> later_ran{false};
    auto boom = spawn_task(rt.executor(), "boom", []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("kaboom");
    }());
    run_limited(rt, [&]() -> Task<void> {
        // Leaves the 1 ms task time to throw first, so that "later" is spawned on a loop that has
        // already met the failure.
        co_await sleep_for(50ms);
        // The flag is a parameter, not a capture: the lambda object dies with this statement,
        // while its parameters live in the coroutine's frame.
        auto later = spawn_task(rt.executor(), "later", [](std::atomic<bool>& flag) -> Task<void> {
            flag = true;
            co_return;
        }(later_ran));
        co_await later.join();
    }());
    EXPECT_TRUE(later_ran);
    EXPECT_TRUE(log.contains("task 'boom' failed: kaboom"));
}

TEST(TaskHandle, JoinGivesTheValueOrTheFailure) {
    LogCapture log;
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        auto good = spawn_task(rt.executor(), "good", []() -> Task<int> { co_return 42; }());
        auto bad = spawn_task(rt.executor(), "bad", []() -> Task<int> {
            throw std::runtime_error("no luck");
            // Never reached, but it makes the lambda a coroutine; without it the throw would leave
            // the call itself, before there was a task to spawn.
            co_return 0;
        }());
        auto g = co_await good.join();
        CO_ASSERT_TRUE(g.has_value());
        EXPECT_EQ(*g, 42);
        EXPECT_TRUE(good.is_finished());
        auto b = co_await bad.join();
        CO_ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error().message(), "task 'bad' failed: no luck");
    }());
}

TEST(TaskHandle, AbortEndsAWaitingTaskPromptly) {
    Runtime rt;
    AsyncMutex m;
    run_limited(rt, [&]() -> Task<void> {
        auto sleeper = spawn_task(rt.executor(), "sleeper", []() -> Task<void> { co_await sleep_for(60s); }());
        auto held = co_await m.lock();
        auto locker = spawn_task(rt.executor(), "locker", [](AsyncMutex& m) -> Task<void> { auto g = co_await m.lock(); }(m));
        // Lets both tasks reach their waits, one on the timer and one on the mutex held here.
        co_await sleep_for(20ms);
        const auto start = std::chrono::steady_clock::now();
        sleeper.abort();
        locker.abort();
        auto s = co_await sleeper.join();
        auto l = co_await locker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        CO_ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), "task 'sleeper' was aborted");
        CO_ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error().message(), "task 'locker' was aborted");
        // Released before the check, so try_lock can fail only if the aborted waiter got the
        // mutex.
        held.release();
        EXPECT_TRUE(m.try_lock());  // the aborted waiter did not take it
    }());
}

TEST(TaskHandle, AbortBeforeTheTaskRanAndAfterItEnded) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        std::atomic<bool> ran{false};
        auto t = spawn_task(rt.executor(), "early", [](std::atomic<bool>& flag) -> Task<void> {
            flag = true;
            co_return;
        }(ran));
        t.abort();  // this coroutine still holds the only thread
        auto r = co_await t.join();
        EXPECT_FALSE(r.has_value());
        EXPECT_FALSE(ran);

        auto done = spawn_task(rt.executor(), "done", []() -> Task<int> { co_return 1; }());
        EXPECT_TRUE((co_await done.join()).has_value());
        done.abort();  // harmless once finished
        // A second join still gives 1: neither the first join nor the late abort may drop the
        // result.
        EXPECT_EQ(*(co_await done.join()), 1);
    }());
}

TEST(TaskHandle, AbortFromAnotherThreadReachesTheLoop) {
    Runtime rt({.own_thread = true});
    auto sleeper = spawn_task(rt.executor(), "sleeper", sleep_for(60s));
    std::this_thread::sleep_for(20ms);
    std::thread([&] { sleeper.abort(); }).join();
    // Two layers: the outer result tells whether the join met the 2 s limit, the inner one how the
    // task ended.
    auto r = rt.block_on(with_timeout(2s, sleeper.join()));
    ASSERT_TRUE(r.has_value()) << "the abort did not arrive";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "task 'sleeper' was aborted");
}

}  // namespace
}  // namespace parlox::runtime
