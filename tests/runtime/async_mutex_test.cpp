/*
 * Pins down the mutex for coroutines: one holder at a time even when the holder suspends, waiters
 * served in turn, and a waiter that gives up leaving no trace. The guard returned by a lock owns
 * it until it is released or destroyed, and AsyncGuarded hands out its value only through such a
 * guard. Tests that suspend run their body on a Runtime through run_limited and check the mutex
 * from outside afterwards.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

TEST(AsyncMutex, ExcludesAcrossSuspensionsUnderContention) {
    Runtime rt;
    AsyncMutex m;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int total = 0;  // only touched under the lock
    // This lambda may capture, since it is a named object in the test's frame and every task made
    // from it is joined before run_limited returns.
    auto worker = [&]() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
            auto g = co_await m.lock();
            // fetch_add returns the count from before, so anything but 0 means that another worker
            // was inside at the same time.
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            co_await sleep_for(0us);  // suspend while holding it
            ++total;
            inside.fetch_sub(1);
        }
    };
    run_limited(rt, [&]() -> Task<void> {
        std::vector<TaskHandle<void>> tasks;
        for (int i = 0; i < 40; ++i) tasks.push_back(spawn_task(rt.executor(), "worker", worker()));
        for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
    }());
    EXPECT_EQ(overlaps.load(), 0);
    // 40 workers with 20 rounds each make 800; a plain int could lose increments if two workers
    // overlapped.
    EXPECT_EQ(total, 40 * 20);
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockNeverWaits) {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    g->release();
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    Runtime rt;
    AsyncMutex m;
    std::vector<int> order;
    run_limited(rt, [&]() -> Task<void> {
        auto held = m.try_lock();
        std::vector<TaskHandle<void>> tasks;
        for (int i = 0; i < 5; ++i) {
            // Coroutine lambdas take what they use as parameters: captures
            // would die with the lambda object.
            tasks.push_back(spawn_task(rt.executor(), "waiter", [](AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
                // The guard lives until the coroutine ends, so each waiter writes its number
                // before the next is let in.
                auto g = co_await m.lock();
                order.push_back(i);
            }(m, order, i)));
            co_await sleep_for(1ms);  // let it park before the next one arrives
        }
        // A newcomer with try_lock cannot overtake the queue.
        held->release();
        EXPECT_FALSE(m.try_lock());
        for (auto& t : tasks) co_await t.join();
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
    Runtime rt;
    AsyncMutex m;
    run_limited(rt, [&]() -> Task<void> {
        auto held = co_await m.lock();
        // held keeps the lock throughout, so this wait can only end by the timeout.
        auto waited = co_await with_timeout(50ms, m.lock());
        CO_ASSERT_FALSE(waited.has_value());
        EXPECT_EQ(waited.error().kind(), ErrorKind::Timeout);
        held.release();
        // Had the cancelled waiter been handed the lock, this would fail.
        EXPECT_TRUE(m.try_lock());
    }());
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncGuarded, ValueIsReachedOnlyUnderTheLock) {
    Runtime rt;
    AsyncGuarded<std::vector<int>> guarded;
    run_limited(rt, [&]() -> Task<void> {
        {
            // The inner scope ends this guard; without it the try_lock below would find the value
            // still locked.
            auto v = co_await guarded.lock();
            v->push_back(7);
            EXPECT_FALSE(guarded.try_lock());
        }
        auto v = guarded.try_lock();
        CO_ASSERT_TRUE(v);
        EXPECT_EQ((*v)->size(), 1u);
    }());
}

}  // namespace
}  // namespace parlox::runtime
