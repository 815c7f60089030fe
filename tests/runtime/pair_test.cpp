/*
 * Checks three ways of running two coroutines side by side. race gives the first success and
 * throws only when both sides fail, both gives the two values or the first failure, and first_of
 * stops at the first end of either kind and reports both outcomes. The side no longer needed is
 * cancelled, which a test sees through the string that side fills in: "ran" or "aborted". The
 * delays in Side decide which one ends first.
 */
#include "runtime/pair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

// Gives the text of a stored exception by throwing it again. The pointer must not be null, and a
// type outside std::exception passes through to the caller.
std::string what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

// A side's script: sleeps, then gives its number or throws; notes how it ended.
struct Side {
    std::chrono::milliseconds after;
    bool throws = false;
};
Task<int> side(Side s, int n, std::string& ended) {
    try {
        // Only the sleep is guarded: cancellation arrives as an exception at this suspension
        // point, is noted, and is thrown on so that the coroutine still ends as cancelled. A
        // side's own throw comes later and counts as "ran".
        co_await sleep_for(s.after);
    } catch (...) {
        ended = "aborted";
        throw;
    }
    ended = "ran";
    if (s.throws) throw std::runtime_error("side " + std::to_string(n) + " failed");
    co_return n;
}

constexpr Side kFast{1ms};
constexpr Side kSlow{30s};
constexpr Side kFastThrow{1ms, true};
constexpr Side kLateThrow{20ms, true};

TEST(Race, TheFirstSuccessWinsAndTheOtherIsCancelled) {
    struct Case {
        const char* name;
        Side a, b;
        std::string result;  // "a", "b" or the exception's text
        std::string a_ended, b_ended;
    };
    // In the third case a fails at 1 ms, yet b is left to run and wins at 20 ms: a failure does
    // not cancel the other side of a race.
    const Case cases[] = {
        {"a first", kFast, kSlow, "a", "ran", "aborted"},
        {"b first", kSlow, kFast, "b", "aborted", "ran"},
        {"a throws, b still wins", kFastThrow, Side{20ms}, "b", "ran", "ran"},
        {"both throw: the first's", kFastThrow, kLateThrow, "side 1 failed", "ran", "ran"},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a_ended, b_ended, result;
        run_limited(rt, [&]() -> Task<void> {
            try {
                auto raced = co_await race(side(c.a, 1, a_ended), side(c.b, 2, b_ended));
                result = raced.index() == 0 ? "a" : "b";
                EXPECT_EQ(raced.index() == 0 ? std::get<0>(raced) : std::get<1>(raced), raced.index() == 0 ? 1 : 2);
            } catch (const std::exception& e) {
                result = e.what();
            }
        }());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(a_ended, c.a_ended);
        EXPECT_EQ(b_ended, c.b_ended);
    }
}

TEST(Both, GivesBothValuesOrTheFirstFailureWhichCancelsTheOther) {
    Runtime rt;
    std::string a_ended, b_ended;
    run_limited(rt, [&]() -> Task<void> {
        // b ends first, at 1 ms against 20 ms, but the values keep the order of the arguments.
        auto [a, b] = co_await both(side(Side{20ms}, 1, a_ended), side(kFast, 2, b_ended));
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 2);
    }());
    run_limited(rt, [&]() -> Task<void> {
        try {
            co_await both(side(kSlow, 1, a_ended), side(kFastThrow, 2, b_ended));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "side 2 failed");
        }
    }());
    EXPECT_EQ(a_ended, "aborted");
}

TEST(FirstOf, TheFirstToEndCancelsTheOtherAndBothOutcomesAreKept) {
    Runtime rt;
    std::string a_ended, b_ended;
    run_limited(rt, [&]() -> Task<void> {
        auto r = co_await first_of(side(kSlow, 1, a_ended), side(kFastThrow, 2, b_ended));
        // order lists the sides as they ended: b, index 1, came first, then a, index 0, once it
        // was cancelled.
        EXPECT_EQ(r.order, (std::array<std::size_t, 2>{1, 0}));
        EXPECT_FALSE(r.a);
        EXPECT_TRUE(is_abort(r.a_error));
        EXPECT_FALSE(r.b);
        EXPECT_EQ(what(r.b_error), "side 2 failed");
    }());
    // A value a side already took when the other ended is kept: a channel
    // that holds one gives it to the receive at once.
    run_limited(rt, [&]() -> Task<void> {
        auto [tx, rx] = make_channel<int>(1);
        tx.try_send(7);
        auto r = co_await first_of(rx.recv(), sleep_for(30s));
        EXPECT_EQ(r.order[0], 0u);
        CO_ASSERT_TRUE(r.a.has_value());
        // The outer optional says that the side finished with a value; the inner one is recv's
        // own, which is empty at the end of a channel.
        EXPECT_EQ(**r.a, 7);
        EXPECT_TRUE(is_abort(r.b_error));
    }());
}

TEST(Race, AbortingTheAwaitingTaskCancelsBothSides) {
    Runtime rt;
    std::string a_ended, b_ended;
    run_limited(rt, [&]() -> Task<void> {
        // The strings belong to the test and outlive the task, so both sides can still write to
        // them while being cancelled.
        auto racing = spawn_task(rt.executor(), "racing", [](std::string& a, std::string& b) -> Task<void> {
            co_await race(side(kSlow, 1, a), side(kSlow, 2, b));
        }(a_ended, b_ended));
        co_await sleep_for(20ms);
        racing.abort();
        auto joined = co_await racing.join();
        CO_ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().message(), "task 'racing' was aborted");
    }());
    EXPECT_EQ(a_ended, "aborted");
    EXPECT_EQ(b_ended, "aborted");
}

}  // namespace
}  // namespace parlox::runtime
