/*
 * Checks the event loop that tasks run on, in its two modes: driven by the thread that calls
 * block_on, or by a thread of its own. EitherLoop repeats the shared behaviour for both; the later
 * tests cover what differs, then destruction and Asio operations. block_on runs one task to its
 * end and hands back its value or exception, while spawned tasks go on beside it. In the first
 * mode nothing moves between such calls, so a test has to keep the loop running for whatever it
 * waits on.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/asio.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/pair.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"
#include "support/log_capture.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::elapsed;
using parlox::testing::LogCapture;
using testing::run_limited;

// Both ways of running the loop share these behaviours.
class EitherLoop : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the mode: true gives the loop its own thread, false leaves it to the
    // calling thread.
    Runtime rt_{{.blocking_threads = 2, .own_thread = GetParam()}};
};

TEST_P(EitherLoop, EveryTaskRunsOnTheOneLoopThread) {
    std::thread::id first;
    std::vector<std::thread::id> seen;
    run_limited(rt_, [&]() -> Task<void> {
        first = std::this_thread::get_id();
        std::vector<TaskHandle<std::thread::id>> tasks;
        for (int i = 0; i < 8; ++i) {
            tasks.push_back(spawn_task(rt_.executor(), "where", []() -> Task<std::thread::id> {
                co_await sleep_for(1ms);
                co_return std::this_thread::get_id();
            }()));
        }
        for (auto& t : tasks) {
            auto id = co_await t.join();
            seen.push_back(*id);
        }
        // Back from the blocking pool, still on the loop.
        co_await run_blocking(rt_.blocking(), [] {});
        seen.push_back(std::this_thread::get_id());
    }());
    // Nine entries: eight tasks that each resumed after a sleep, and the body itself after its
    // blocking job.
    for (const auto& id : seen) EXPECT_EQ(id, first);
    // The loop thread is the test's thread exactly when the runtime has none of its own.
    EXPECT_EQ(first == std::this_thread::get_id(), !GetParam());
}

TEST_P(EitherLoop, BlockOnGivesTheValueOrRethrows) {
    EXPECT_EQ(rt_.block_on([]() -> Task<int> { co_return 7; }()), 7);
    EXPECT_THROW(rt_.block_on([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("bad");
    }()),
                 std::runtime_error);
    // The runtime is still usable.
    EXPECT_EQ(rt_.block_on([]() -> Task<int> { co_return 8; }()), 8);
}

TEST_P(EitherLoop, BlockOnFromTheLoopThreadThrowsInsteadOfDeadlocking) {
    bool threw = false;
    run_limited(rt_, [&]() -> Task<void> {
        try {
            // block_on waits for the loop, and this body is running on it, so a wait here could
            // never end. The exception is caught inside the task, which then finishes normally.
            rt_.block_on([]() -> Task<void> { co_return; }());
        } catch (const std::logic_error&) {
            threw = true;
        }
        co_return;
    }());
    EXPECT_TRUE(threw);
}

TEST_P(EitherLoop, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
    // Set up before the post, because a loop with its own thread may run the handler at once.
    LogCapture log;
    rt_.executor().post([] { throw std::runtime_error("handler blew up"); });
    // On the caller's thread the posted handler runs only while this call drives the loop. The
    // sleep and the value 3 show that the loop went on after the throw.
    EXPECT_EQ(run_limited(rt_, []() -> Task<int> {
                  co_await sleep_for(20ms);
                  co_return 3;
              }()),
              3);
    EXPECT_TRUE(log.contains("unexpected exception in the runtime: handler blew up"));
}

// Callers spawn a task and rely on it having started (subscribed, bound,
// taken its first value) once block_on is back.
TEST_P(EitherLoop, TasksTheBodySpawnedTakeTheirFirstStepBeforeBlockOnReturns) {
    for (int round = 0; round < 20; ++round) {
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto task = rt_.block_on([](Executor ex, std::shared_ptr<std::atomic<bool>> started) -> Task<TaskHandle<void>> {
            // State goes in as parameters, which live in the coroutine's frame. The lambda object
            // is gone once this expression ends, while the task sleeps on, so a capture would
            // dangle.
            co_return spawn_task(ex, "first-step", [](std::shared_ptr<std::atomic<bool>> started) -> Task<void> {
                *started = true;
                co_await sleep_for(1h);
            }(started));
        }(rt_.executor(), started));
        EXPECT_TRUE(started->load()) << "round " << round;
        task.abort();
    }
}

TEST_P(EitherLoop, BlockOnAfterStopThrows) {
    rt_.stop();
    EXPECT_THROW(rt_.block_on(sleep_for(10ms)), std::runtime_error);
}

// Bool() yields false and true, so each TEST_P runs twice, named after its mode.
INSTANTIATE_TEST_SUITE_P(Runtime, EitherLoop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnThread" : "CallersThread"; });

TEST(Runtime, OnTheCallersThreadSpawnedTasksWaitBetweenCalls) {
    Runtime rt;
    std::atomic<int> steps{0};
    auto task = spawn_task(rt.executor(), "stepper", [](std::atomic<int>& steps) -> Task<void> {
        for (;;) {
            ++steps;
            co_await sleep_for(1ms);
        }
    }(steps));
    // A plain thread sleep, not the runtime's: it blocks the only thread that could drive the
    // loop, so the stepper cannot even start.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(steps.load(), 0);  // nobody runs the loop
    run_limited(rt, sleep_for(30ms));
    const int after_call = steps.load();
    EXPECT_GT(after_call, 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(steps.load(), after_call);
    task.abort();
    // join is awaited on the loop, so it needs one more call that drives it; an aborted task gives
    // an error there.
    EXPECT_FALSE(run_limited(rt, task.join()).has_value());
}

TEST(Runtime, WithItsOwnThreadTheLoopServesWhileTheCallerBlocks) {
    Runtime rt({.own_thread = true});
    auto [tx, rx] = make_unbounded_channel<int>();
    // The task takes the only sender, so the channel closes when the task ends, after the value 2.
    auto producer = spawn_task(rt.executor(), "producer", [](Sender<int> tx) -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            co_await sleep_for(5ms);
            co_await tx.send(i);
        }
    }(std::move(tx)));
    // This thread blocks; the loop thread sends meanwhile.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv_for(2s), i);
    EXPECT_EQ(rx.recv_for(2s).error(), RecvError::Closed);
}

TEST(Runtime, DestructionStopsRunningBlockingJobs) {
    // Declared outside the lambda so that the job can still write to it while the Runtime is being
    // destroyed.
    std::atomic<bool> stopped{false};
    const auto took = elapsed([&] {
        Runtime rt({.own_thread = true});
        rt.blocking().post([&](std::stop_token token) {
            while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
            stopped = true;
        });
        // Gives the job time to start, so that the destructor meets it running. The job loops
        // until asked to stop, and stopped is read right after, so the destructor has to both ask
        // and wait.
        std::this_thread::sleep_for(20ms);
    });
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, 2s);
}

// A task still suspended when its runtime goes is destroyed with it: the
// locals of every frame on its stack are released, whatever it waits in.
TEST(Runtime, DestructionReleasesTheFramesOfSuspendedTasks) {
    struct Case {
        const char* name;
        std::function<Task<void>(Runtime&)> wait;
    };
    const Case cases[] = {
        {"a timer", [](Runtime&) { return sleep_for(1h); }},
        {"a race of two timers", [](Runtime&) -> Task<void> { co_await race(sleep_for(1h), sleep_for(2h)); }},
        {"a blocking job",
         [](Runtime& rt) {
             return run_blocking(rt.blocking(), [](std::stop_token t) {
                 while (!t.stop_requested()) std::this_thread::sleep_for(1ms);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once held is moved into the task, its frame is the only owner, so watch expires exactly
        // when that frame is destroyed.
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watch = held;
        {
            Runtime rt;
            auto task = spawn_task(rt.executor(), "parked", [](std::shared_ptr<int>, Task<void> wait) -> Task<void> {
                co_await std::move(wait);
            }(std::move(held), c.wait(rt)));
            // Drives the loop long enough for the task to start and park in its wait; it has to be
            // suspended, not finished, when the runtime goes.
            run_limited(rt, sleep_for(20ms));
            EXPECT_FALSE(watch.expired());
        }
        EXPECT_TRUE(watch.expired());
    }
}

// An Asio operation awaited through use_task: its value, its error code
// through as_tuple, and cancellation by the task's abort.
TEST(Runtime, AsioOperationsAreAwaitedAndCancelledThroughUseTask) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        const Executor ex = co_await this_executor();
        EXPECT_EQ(ex, rt.executor());
        // Asio's own spelling names the same loop.
        EXPECT_TRUE(co_await boost::asio::this_coro::executor == asio_executor(ex));
        boost::asio::steady_timer quick(asio_executor(ex), 1ms);
        // as_tuple hands the error code over as a value to unpack, here empty because the timer
        // ran out normally.
        auto [ec] = co_await quick.async_wait(boost::asio::as_tuple(use_task));
        EXPECT_FALSE(ec);

        auto waiting = spawn_task(ex, "timer", [](Executor ex) -> Task<void> {
            boost::asio::steady_timer slow(asio_executor(ex), 1h);
            co_await slow.async_wait(use_task);
        }(ex));
        co_await sleep_for(20ms);
        waiting.abort();
        auto joined = co_await waiting.join();
        CO_ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().message(), "task 'timer' was aborted");
    }());
}

}  // namespace
}  // namespace parlox::runtime
