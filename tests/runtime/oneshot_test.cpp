/*
 * Checks a channel that carries one value from a sender to a receiver. recv suspends a task,
 * recv_for blocks a plain thread and try_recv returns at once; their errors tell a value that may
 * still come (Empty, TimedOut) from one that cannot come any more (Closed). Dropping the sender
 * unfired closes the receiving side, and dropping the receiver makes send fail.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::elapsed;
using testing::run_limited;

TEST(OneShot, AValueFromAnotherThreadReachesTheWaitingTaskOnce) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread sender([tx = std::move(tx)] mutable {
        std::this_thread::sleep_for(20ms);  // the receiver is parked by then
        EXPECT_TRUE(tx.send("transcript"));
        EXPECT_FALSE(tx.send("again"));
    });
    auto got = run_limited(rt, rx.recv());
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "transcript");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);  // taken
}

TEST(OneShot, WhatEachReceiveReadsBeforeAndAfterTheSenderGoes) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<int>();
    // An optional, so that the other thread can destroy the sender at a chosen moment.
    auto sender = std::make_optional(std::move(tx));
    // Pending: the non-waiting forms say so, the waiting ones wait.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    const auto waited = elapsed([&] { EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::TimedOut); });
    EXPECT_GE(waited, 50ms);
    auto timed = run_limited(rt, with_timeout(20ms, rx.recv()));
    EXPECT_EQ(timed.error().kind(), ErrorKind::Timeout);
    // Dropped unfired: every form reads Closed, a parked recv_for at once.
    std::thread dropper([&] {
        std::this_thread::sleep_for(20ms);
        sender.reset();
    });
    const auto woke = elapsed([&] { EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Closed); });
    dropper.join();
    // Well under the 5 s limit: the drop, about 20 ms in, ended the wait, not the clock.
    EXPECT_LT(woke, 2s);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(run_limited(rt, rx.recv()).error(), RecvError::Closed);
}

TEST(OneShot, SendingToAGoneReceiverFails) {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // Moving rx into gone and leaving the block destroyed the receiver, and the sender can tell
    // without sending.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(OneShot, ACancelledReceiveLeavesTheValueForTheNext) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<int>();
    run_limited(rt, [&]() -> Task<void> {
        auto r = co_await with_timeout(10ms, rx.recv());
        EXPECT_FALSE(r.has_value());
        // Sent while nobody waits: the value stays in the channel until the next recv takes it.
        EXPECT_TRUE(tx.send(4));
        auto again = co_await rx.recv();
        EXPECT_EQ(again, 4);
    }());
}

}  // namespace
}  // namespace parlox::runtime
