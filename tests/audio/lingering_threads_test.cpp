/*
 * Exercises a holder of background threads that can be joined up to a deadline. Threads enter
 * through start, or through adopt together with a flag that says when they are done; join_until
 * returns how many are still running and keeps those for a later call.
 */
#include "audio/lingering_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LingeringThreads, JoinWaitsForRunningThreadsUntilTheyEnd) {
    LingeringThreads threads;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(threads.start([&] {
        std::this_thread::sleep_for(50ms);
        ran = true;
    }));
    EXPECT_EQ(threads.join_until(Clock::now() + 5s), 0u);
    EXPECT_TRUE(ran);
    EXPECT_EQ(threads.size(), 0u);
}

TEST(LingeringThreads, AThreadPastTheDeadlineIsReportedAndKept) {
    LingeringThreads threads;
    std::promise<void> release;
    // A shared future can be copied, so the thread's function holds its own handle to the gate.
    auto gate = release.get_future().share();
    ASSERT_TRUE(threads.start([gate] { gate.wait(); }));
    const auto started = Clock::now();
    EXPECT_EQ(threads.join_until(started + 60ms), 1u);
    EXPECT_GE(Clock::now() - started, 60ms);
    EXPECT_EQ(threads.size(), 1u);
    // The thread kept after the first deadline can end now, and a second join collects it.
    release.set_value();
    EXPECT_EQ(threads.join_until(Clock::now() + 5s), 0u);
}

TEST(LingeringThreads, AdoptingJoinsThoseAlreadyDone) {
    LingeringThreads threads;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(threads.start([] {}));
    const auto deadline = Clock::now() + 5s;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Let the three quick ones finish before the next adoption reaps them.
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        // The flag is already true, so a later adoption may join this thread without waiting for
        // it.
        threads.adopt(std::thread([] {}), std::make_shared<std::atomic<bool>>(true));
        if (threads.size() <= 1) break;
    }
    EXPECT_LE(threads.size(), 1u);
    threads.adopt(std::thread([gate, done] {
                      gate.wait();
                      done->store(true);
                  }),
                  done);
    release.set_value();
    EXPECT_EQ(threads.join_until(Clock::now() + 5s), 0u);
}

}  // namespace
}  // namespace parlox::audio
