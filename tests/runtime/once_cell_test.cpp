/*
 * Checks a cell that shares one run of a coroutine among its callers and keeps the value it gives.
 * get_or_run starts a run, waits for the one under way or returns the kept value, while get only
 * looks. counted_run plays the work: its counter shows how many runs began, and its flag holds a
 * run open while other callers arrive. A run belongs to the caller that started it, so cancelling
 * that caller ends the run and stores nothing.
 */
#include "runtime/once_cell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

// A run that counts itself, waits until `release` is set and gives `value`.
Task<std::string> counted_run(int& runs, const bool& release, std::string value) {
    // Counted before the first suspension, so a test that sees runs above 0 knows that a run has
    // begun. The flag is held by reference and read again after each sleep, which lets the test
    // release the run later.
    ++runs;
    while (!release) co_await sleep_for(1ms);
    co_return value;
}

TEST(OnceCell, ConcurrentCallersShareOneRunAndLaterOnesGetTheKeptValue) {
    Runtime rt;
    OnceCell<std::string> cell;
    int runs = 0;
    bool release = false;
    run_limited(rt, [&]() -> Task<void> {
        std::vector<TaskHandle<std::string>> callers;
        for (int i = 0; i < 3; ++i) {
            // i is captured by value because the callable may be called after the loop has moved
            // on. Only the first caller's callable runs, hence "run 0" for all three.
            callers.push_back(spawn_task(rt.executor(), "caller",
                                         cell.get_or_run([&, i] { return counted_run(runs, release, "run " + std::to_string(i)); })));
        }
        while (runs == 0) co_await sleep_for(1ms);
        EXPECT_FALSE(cell.get());
        release = true;
        for (auto& c : callers) {
            auto joined = c.join();
            auto got = co_await std::move(joined);
            EXPECT_EQ(got.value_or("failed"), "run 0");
        }
        // release is set by now, so a second run would finish and show up both as the value
        // "never" and as a count of 2.
        auto later = cell.get_or_run([&] { return counted_run(runs, release, "never"); });
        EXPECT_EQ(co_await std::move(later), "run 0");
    }());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cell.get(), "run 0");
}

TEST(OnceCell, ARunWhoseCallerIsCancelledLeavesNothingAndTheNextCallerStartsAfresh) {
    Runtime rt;
    OnceCell<std::string> cell;
    int runs = 0;
    bool never = false;
    bool release = true;
    run_limited(rt, [&]() -> Task<void> {
        // The first run is cut by its caller's time limit while a second caller waits for it.
        auto first = spawn_task(rt.executor(), "first", with_timeout(50ms, cell.get_or_run([&] {
                                                            return counted_run(runs, never, "first");
                                                        })));
        while (runs == 0) co_await sleep_for(1ms);
        auto second = spawn_task(rt.executor(), "second",
                                 cell.get_or_run([&] { return counted_run(runs, release, "second"); }));
        auto first_joined = first.join();
        auto first_result = co_await std::move(first_joined);
        // The join itself succeeds; the inner result, from with_timeout, holds the failure.
        EXPECT_TRUE(first_result && !*first_result) << "the first caller should time out";
        auto second_joined = second.join();
        auto second_result = co_await std::move(second_joined);
        EXPECT_EQ(second_result.value_or("failed"), "second");

        // Cancelled with nobody waiting: the next call runs again.
        OnceCell<std::string> alone;
        auto cut = with_timeout(20ms, alone.get_or_run([&] { return counted_run(runs, never, "cut"); }));
        EXPECT_FALSE(co_await std::move(cut));
        EXPECT_FALSE(alone.get());
        auto again = alone.get_or_run([&] { return counted_run(runs, release, "again"); });
        EXPECT_EQ(co_await std::move(again), "again");
    }());
    // "first", "second", "cut" and "again" each began one run, cancelled or not.
    EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace parlox::runtime
