#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

TEST(RunBlocking, RunsOffTheIoThreadsAndReturnsItsValue) {
    Runtime rt({.blocking_threads = 2});
    run_limited(rt, [&]() -> Task<void> {
        const auto io_thread = std::this_thread::get_id();
        auto job_thread = co_await run_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
        EXPECT_NE(job_thread, io_thread);
        auto text = co_await run_blocking(rt.blocking(), [] { return std::string("done"); });
        EXPECT_EQ(text, "done");
    }());
}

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

TEST(RunBlocking, BlockingWorkDoesNotStallTheIoThread) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        auto slow = spawn_task(rt.executor(), "slow", [](BlockingPool& pool) -> Task<void> {
            co_await run_blocking(pool, [] { std::this_thread::sleep_for(400ms); });
        }(rt.blocking()));
        const auto start = std::chrono::steady_clock::now();
        co_await sleep_for(10ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
        co_await slow.join();
    }());
}

}  // namespace
}  // namespace parlox::runtime
