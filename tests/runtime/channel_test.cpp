/*
 * Checks how senders and a receiver, made as a pair, share a queue with or without a capacity. A
 * value goes in through try_send, which answers at once, or send, which suspends the task while
 * the queue is full. It comes out through recv in a task, recv_for on a plain thread, or try_recv
 * and try_take without waiting. The end is tied to lifetime: it shows once the senders are gone or
 * the receiver closes, and only after the queued values are taken. Tests that need tasks build a
 * Runtime and drive a coroutine body to its end with run_limited.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::elapsed;
using testing::run_limited;

TEST(Channel, ReceiverSeesTheEndOnlyOnceTheLastSenderDrops) {
    Runtime rt;
    auto [tx, rx] = make_unbounded_channel<std::string>();
    auto copy = std::make_optional(tx);
    EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
    tx = Sender<std::string>();  // one copy gone, one left
    run_limited(rt, [&]() -> Task<void> {
        EXPECT_EQ(co_await rx.recv(), "a");
        auto waiting = co_await with_timeout(30ms, rx.recv());
        EXPECT_FALSE(waiting.has_value());  // a sender is still there
        // The sender is passed by reference so that the task can empty the optional owned by the
        // test. It does so 10 ms in, when the body is already parked in recv.
        auto last = spawn_task(rt.executor(), "drop", [](std::optional<Sender<std::string>>& s) -> Task<void> {
            co_await sleep_for(10ms);
            s.reset();
        }(copy));
        // A parked receiver is woken by the drop.
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        co_await last.join();
    }());
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Closed);
}

TEST(Channel, BoundedSendWaitsForRoomAndResumes) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    run_limited(rt, [&]() -> Task<void> {
        EXPECT_TRUE(co_await tx.send(1));
        EXPECT_EQ(tx.try_send(9), TrySend::Full);  // dropped, never seen below
        // The sender travels as a parameter, not a capture: parameters are kept in the coroutine's
        // frame, while the lambda object itself is gone at the end of this statement.
        auto second = spawn_task(rt.executor(), "second", [](Sender<int> tx) -> Task<bool> {
            co_return co_await tx.send(2);
        }(tx));
        // The one slot is taken by 1, so the second send has to be still suspended after this
        // pause. Receiving 1 frees the slot and lets 2 in.
        co_await sleep_for(20ms);
        EXPECT_FALSE(second.is_finished());
        EXPECT_EQ(co_await rx.recv(), 1);
        auto sent = co_await second.join();
        EXPECT_TRUE(sent && *sent);
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_EQ(rx.try_recv(), std::nullopt);
    }());
}

TEST(Channel, TrySendFromAnotherThreadWakesAWaitingReceiver) {
    Runtime rt;
    auto [tx, rx] = make_unbounded_channel<int>();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; ++p) {
        producers.emplace_back([p, tx = tx] mutable {
            std::this_thread::sleep_for(10ms);  // the receiver is parked by then
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(tx.try_send(p * kEach + i), TrySend::Sent);
        });
    }
    // The test's own sender has to go, or the receive loop would never see the end after the
    // threads' copies are dropped.
    tx = Sender<int>();
    std::vector<int> last(kThreads, -1);
    int received = 0;
    run_limited(rt, [&]() -> Task<void> {
        while (auto v = co_await rx.recv()) {
            // The value encodes its producer: thread 2 sending i = 3 gives 2 * 500 + 3 = 1003, and
            // 1003 / 500 is 2 again. Starting last at -1 lets producer 0's first value, 0, pass
            // the check below.
            const int p = *v / kEach;
            EXPECT_GT(*v, last[p]);  // each producer's values in its order
            last[p] = *v;
            ++received;
        }
    }());
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kThreads * kEach);
}

TEST(Channel, RecvForHonoursItsLimitAndSeesClosed) {
    auto [tx, rx] = make_channel<int>(4);
    auto nothing = rx.recv_for(0ms);
    const auto waited = elapsed([&] { nothing = rx.recv_for(60ms); });
    EXPECT_EQ(nothing.error(), RecvError::TimedOut);
    EXPECT_GE(waited, 60ms);
    EXPECT_LT(waited, 1s);

    std::thread sender([tx = std::move(tx)] mutable {
        std::this_thread::sleep_for(20ms);
        tx.try_send(5);
        std::this_thread::sleep_for(20ms);
    });  // tx goes with the thread's end
    EXPECT_EQ(rx.recv_for(5s), 5);
    // The sending thread ends about 20 ms after its value, so Closed has to arrive long before the
    // 5 s limit.
    const auto closed_after = elapsed([&] { EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Closed); });
    EXPECT_LT(closed_after, 2s);
    sender.join();
}

TEST(Channel, TryTakeTellsEmptyFromClosed) {
    auto [tx, rx] = make_unbounded_channel<int>();
    EXPECT_EQ(rx.try_take().error(), RecvError::Empty);
    tx.try_send(1);
    tx.try_send(2);
    tx = {};
    EXPECT_EQ(rx.try_take(), 1);  // what was queued comes first
    EXPECT_EQ(rx.try_take(), 2);
    EXPECT_EQ(rx.try_take().error(), RecvError::Closed);
    Receiver<int> none;
    EXPECT_EQ(none.try_take().error(), RecvError::Closed);
}

TEST(Channel, AClosedOrDroppedReceiverRefusesSendsAndWakesWaitingSenders) {
    Runtime rt;
    {
        auto [tx, rx] = make_channel<int>(2);
        EXPECT_EQ(tx.try_send(1), TrySend::Sent);
        rx.close();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.try_send(2), TrySend::Closed);
        EXPECT_FALSE(run_limited(rt, tx.send(3)));
        // What was queued before the close is still there, then the end.
        EXPECT_EQ(rx.try_recv(), 1);
        EXPECT_EQ(run_limited(rt, rx.recv()), std::nullopt);
    }
    auto [tx, rx] = make_channel<int>(1);
    // Held in an optional so that the receiver can be destroyed while a sender is still suspended
    // on the full queue.
    auto receiver = std::make_optional(std::move(rx));
    run_limited(rt, [&]() -> Task<void> {
        EXPECT_TRUE(co_await tx.send(1));
        auto blocked = spawn_task(rt.executor(), "blocked", [](Sender<int> tx) -> Task<bool> {
            co_return co_await tx.send(2);
        }(tx));
        co_await sleep_for(10ms);
        receiver.reset();
        auto sent = co_await blocked.join();
        // The join succeeds because the task ended normally; the false inside is send's own answer
        // that the value was refused.
        EXPECT_TRUE(sent && !*sent);
    }());
}

// A cancelled wait takes nothing with it.
TEST(Channel, CancelledWaitsLoseNoValue) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    run_limited(rt, [&]() -> Task<void> {
        auto r = co_await with_timeout(20ms, rx.recv());
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(tx.try_send(5), TrySend::Sent);
        auto s = co_await with_timeout(20ms, tx.send(6));  // full: waits, then cancelled
        EXPECT_FALSE(s.has_value());
        EXPECT_EQ(rx.try_recv(), 5);
        EXPECT_EQ(rx.try_recv(), std::nullopt);  // 6 was never queued
    }());
}

}  // namespace
}  // namespace parlox::runtime
