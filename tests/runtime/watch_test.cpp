/*
 * Checks how publications reach the receivers of a watched value. Each receiver keeps its own
 * place against a version that counts publications, so several sends may be seen as one change,
 * and the newest value is what it reads. Closing wakes the waiters without publishing, and sends
 * that depend on a listener follow the number of live receivers.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

TEST(Watch, EveryPublicationWakesReceiversEvenWhenUnchanged) {
    Runtime rt;
    Watch<int> w(0);
    auto rx = w.subscribe();
    run_limited(rt, [&]() -> Task<void> {
        auto waiter = spawn_task(rt.executor(), "waiter", [](Watch<int>::Receiver& rx) -> Task<int> {
            int wakes = 0;
            co_await rx.changed();
            ++wakes;
            co_await rx.changed();
            ++wakes;
            co_return wakes;
        }(rx));
        co_await sleep_for(10ms);
        w.send(0);
        // Lets the waiter take the first wake and wait again; two sends in a row could count as
        // one change and leave its second wait without an end.
        co_await sleep_for(10ms);
        w.send(0);
        auto wakes = co_await waiter.join();
        CO_ASSERT_TRUE(wakes.has_value());
        EXPECT_EQ(*wakes, 2);
    }());
    EXPECT_EQ(w.version(), 2u);
}

TEST(Watch, UnmodifiedValueWakesNobody) {
    Runtime rt;
    Watch<std::optional<std::string>> w(std::nullopt);
    auto rx = w.subscribe();
    run_limited(rt, [&]() -> Task<void> {
        // The callback returns false for the empty optional, so nothing is published and the
        // version stays 0.
        EXPECT_FALSE(w.send_if_modified([](auto& v) { return v.has_value(); }));
        auto r = co_await with_timeout(50ms, rx.changed());
        EXPECT_FALSE(r.has_value());
        EXPECT_TRUE(w.send_if_modified([](auto& v) {
            v = "claude";
            return true;
        }));
        // The same receiver waits again after its timed-out wait, which must not have used up its
        // place.
        auto r2 = co_await with_timeout(1s, rx.changed());
        EXPECT_TRUE(r2.has_value());
        EXPECT_EQ(rx.get(), "claude");
    }());
    EXPECT_EQ(w.version(), 1u);
}

TEST(Watch, ReceiverKeepsOnlyTheLatestValueAndItsOwnPlace) {
    Runtime rt;
    Watch<int> w(1);
    auto early = w.subscribe();
    w.send(2);
    w.send(3);
    // Subscribing takes the current version as seen: late starts at 3 with nothing new, while
    // early, from before both sends, has a change waiting.
    auto late = w.subscribe();
    EXPECT_TRUE(early.has_changed());
    EXPECT_FALSE(late.has_changed());
    run_limited(rt, [&]() -> Task<void> {
        co_await early.changed();  // an unseen value is there: no wait
        EXPECT_EQ(early.get(), 3);
        EXPECT_FALSE(early.has_changed());
    }());
    EXPECT_EQ(late.get_and_update(), 3);
}

// Levels come from an audio thread; the loop sees them, latest last.
TEST(Watch, SendsFromAnotherThreadWakeTheLoop) {
    Runtime rt;
    Watch<int> w(0);
    auto rx = w.subscribe();
    // The thread works on a copy of the watch, which must share its state with w for rx to hear
    // the sends.
    std::thread sender([w] {
        for (int i = 1; i <= 2000; ++i) w.send(i);
    });
    run_limited(rt, [&]() -> Task<void> {
        int last = 0;
        // Values may be skipped, but the loop ends at 2000 alone, so the last send must never be
        // lost.
        while (last < 2000) {
            co_await rx.changed();
            const int v = rx.get();
            // Equal is allowed: a send may land between changed() and get(), which then already
            // reads the value of a later wake.
            EXPECT_GE(v, last);
            last = v;
        }
    }());
    sender.join();
}

TEST(Watch, CloseWakesWaitersAndEveryReceiverReportsIt) {
    Runtime rt;
    Watch<int> w(7);
    auto rx = w.subscribe();
    auto other = w.subscribe();
    EXPECT_FALSE(rx.is_closed());
    run_limited(rt, [&]() -> Task<void> {
        auto waiter = spawn_task(rt.executor(), "waiter", [](Watch<int>::Receiver& rx) -> Task<bool> {
            co_await rx.changed();
            co_return rx.is_closed();
        }(rx));
        co_await sleep_for(10ms);
        w.close();
        auto closed = co_await waiter.join();
        CO_ASSERT_TRUE(closed.has_value());
        EXPECT_TRUE(*closed);
        // A closed channel never parks a receiver again.
        auto again = co_await with_timeout(1s, other.changed());
        EXPECT_TRUE(again.has_value());
    }());
    EXPECT_TRUE(other.is_closed());
    EXPECT_EQ(rx.get(), 7);  // the last value stays readable
    // Closing is no publication: the waiter woke although the version never moved from 0.
    EXPECT_EQ(w.version(), 0u);
}

TEST(WatchReceivers, SendIfListenedFollowsEveryLiveReceiver) {
    Watch<int> w(0);
    EXPECT_FALSE(w.has_receivers());
    // Refused without a receiver, and the value is left alone: it stays 0, not 1.
    EXPECT_FALSE(w.send_if_listened(1));
    EXPECT_EQ(w.get(), 0);

    std::optional<Watch<int>::Receiver> a = w.subscribe();
    auto b = *a;                       // copy counts
    auto c = std::move(b);             // move does not add one
    EXPECT_TRUE(w.send_if_listened(2));
    a.reset();
    EXPECT_TRUE(w.has_receivers());    // c still listens
    c = w.subscribe();                 // assignment releases the old one
    EXPECT_TRUE(w.has_receivers());
    { auto gone = std::move(c); }
    // The block took over c's receiver and ended it; a was reset and b moved from, so nobody
    // listens.
    EXPECT_FALSE(w.has_receivers());
    EXPECT_FALSE(w.send_if_listened(3));
    // Of the sends of 1, 2 and 3, just the 2 found a listener.
    EXPECT_EQ(w.get(), 2);
}

}  // namespace
}  // namespace parlox::runtime
