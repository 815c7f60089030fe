/*
 * Covers running blocking work beside the event loop. run_blocking hands a job to a BlockingPool
 * thread, suspends the calling coroutine and resumes it with the job's value or exception; a
 * timeout or an abort reaches the job only through its stop token. The caller is not resumed
 * before the job has returned, which is what lets jobs refer to the caller's variables. The last
 * tests use the pool directly, for its growth, its idle threads and its shutdown.
 */
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::elapsed;
using testing::eventually;
using testing::run_limited;

TEST(RunBlocking, RunsOffTheLoopAndReturnsItsValue) {
    Runtime rt({.blocking_threads = 2});
    run_limited(rt, [&]() -> Task<void> {
        const auto loop_thread = std::this_thread::get_id();
        auto job_thread = co_await run_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
        EXPECT_NE(job_thread, loop_thread);
        // A job may take a stop token or no argument at all; both forms are accepted.
        auto text = co_await run_blocking(rt.blocking(), [](std::stop_token) { return std::string("done"); });
        EXPECT_EQ(text, "done");
    }());
}

// The exception is thrown on a pool thread but has to surface at the co_await with its type
// intact, so that an ordinary catch clause works there.
TEST(RunBlocking, ExceptionOfTheJobReachesTheCaller) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        bool caught = false;
        try {
            co_await run_blocking(rt.blocking(), [] { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "disk on fire";
        }
        EXPECT_TRUE(caught);
    }());
}

TEST(RunBlocking, BlockingWorkDoesNotStallTheLoop) {
    Runtime rt;
    // The job holds its thread until the loop has served a timer meanwhile.
    std::atomic<bool> timer_served{false};
    std::atomic<bool> job_ended{false};
    run_limited(rt, [&]() -> Task<void> {
        // The pool and the flags come in as parameters, which live in the coroutine frame;
        // captures would be gone once this temporary lambda is destroyed. The job inside may
        // capture by reference, as that frame stays until the job is done.
        auto slow = spawn_task(rt.executor(), "slow", [](BlockingPool& pool, std::atomic<bool>& served,
                                                        std::atomic<bool>& ended) -> Task<void> {
            co_await run_blocking(pool, [&] {
                (void)eventually([&] { return served.load(); });
                ended = true;
            });
        }(rt.blocking(), timer_served, job_ended));
        // The timer can only fire on time if the loop is free while the job holds its thread. Were
        // the loop stalled, this would resume after the job had given up waiting, and the check
        // below would find it ended.
        co_await sleep_for(10ms);
        EXPECT_FALSE(job_ended.load());
        timer_served = true;
        co_await slow.join();
    }());
    EXPECT_TRUE(job_ended.load());
}

// A job that polls its token ends at the limit; one that ignores it holds the
// caller until it returns, as it may refer to the caller's frame.
TEST(RunBlocking, TheLimitStopsTheJobThroughItsToken) {
    struct Case {
        const char* name;
        bool honours_token;
        // Bounds for the whole run. With a limit of 50 ms, the job that polls ends soon after it,
        // while the one that ignores its token holds the caller for its full 300 ms.
        std::chrono::milliseconds min, max;
    };
    const Case cases[] = {
        {"polls its token", true, 0ms, 1s},
        {"ignores its token", false, 300ms, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        bool job_returned = false;  // lives in this frame, written by the job
        const auto took = elapsed([&] {
            run_limited(rt, [&]() -> Task<void> {
                auto r = co_await with_timeout(50ms, run_blocking(rt.blocking(), [&](std::stop_token token) {
                    const auto until = std::chrono::steady_clock::now() + 300ms;
                    while (std::chrono::steady_clock::now() < until) {
                        if (c.honours_token && token.stop_requested()) break;
                        std::this_thread::sleep_for(1ms);
                    }
                    job_returned = true;
                    return 1;
                }));
                // The job returns 1 in both cases, but once the limit has passed the result is the
                // timeout and not the late value.
                CO_ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
                // Holds in both cases, as the caller resumes only after the job has returned. For
                // the same reason a plain bool is enough for job_returned.
                EXPECT_TRUE(job_returned);
            }());
        });
        EXPECT_GE(took, c.min);
        EXPECT_LT(took, c.max);
    }
}

TEST(RunBlocking, AbortStopsTheJobAndResumesOnlyOnceItReturned) {
    Runtime rt;
    std::atomic<bool> job_started{false};
    std::atomic<bool> job_returned{false};
    bool returned_at_resume = false;
    run_limited(rt, [&]() -> Task<void> {
        auto task = spawn_task(rt.executor(), "blocking", [](BlockingPool& pool, std::atomic<bool>& started,
                                                             std::atomic<bool>& returned,
                                                             bool& returned_at_resume) -> Task<void> {
            try {
                co_await run_blocking(pool, [&](std::stop_token token) {
                    started = true;
                    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                    std::this_thread::sleep_for(50ms);  // a late return must still be waited for
                    returned = true;
                });
            } catch (...) {
                // Notes whether the job was done at the very moment the abort arrives in the
                // coroutine. The rethrow is needed so that the task ends as aborted, which join()
                // reports below.
                returned_at_resume = returned.load();
                throw;
            }
        }(rt.blocking(), job_started, job_returned, returned_at_resume));
        while (!job_started) co_await sleep_for(1ms);
        // Sent only once the job has started, so the abort meets a running job and not one still
        // waiting for a thread.
        task.abort();
        auto r = co_await task.join();
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "task 'blocking' was aborted");
    }());
    EXPECT_TRUE(returned_at_resume);
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndIdleThreadsLeave) {
    // At most three threads, each leaving after 100 ms without work. None exists before the first
    // post.
    BlockingPool pool(3, 100ms);
    EXPECT_EQ(pool.thread_count(), 0u);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    // Counts itself in and then holds its thread until release is set. The 5 s limit keeps a
    // failing test from hanging for good.
    const auto job = [&](std::stop_token) {
        ++running;
        std::unique_lock lk(m);
        cv.wait_for(lk, 5s, [&] { return release; });
        ++finished;
    };
    // One more job than there are threads. running stays at 3 because the first three block; the
    // fourth runs after the release, finds it set and does not wait.
    for (int i = 0; i < 4; ++i) pool.post(job);
    EXPECT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.thread_count(), 3u);  // the fourth job waits for a thread
    {
        // release changes under the mutex, as a job between testing it and falling asleep would
        // otherwise miss the notification.
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return finished == 4; }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    // A pool that shrank to nothing grows again.
    std::latch done(1);
    pool.post([&](std::stop_token) { done.count_down(); });
    EXPECT_TRUE(eventually([&] { return done.try_wait(); }));
}

TEST(BlockingPool, DestructionStopsRunningJobsAndJoins) {
    std::atomic<int> stopped{0};
    const auto took = elapsed([&] {
        // Declared inside the timed lambda, so took includes the pool's destructor. The jobs loop
        // until they are told to stop, so the destructor has to request the stop before it joins,
        // or it would never return.
        BlockingPool pool(2);
        for (int i = 0; i < 2; ++i) {
            pool.post([&](std::stop_token token) {
                while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                ++stopped;
            });
        }
        EXPECT_TRUE(eventually([&] { return pool.thread_count() == 2; }));
    });
    // Both jobs have counted by the time the destructor is through, which shows that it waited for
    // them. stopped is declared outside the lambda and so outlives the pool.
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace parlox::runtime
