/*
 * Checks that a time limit hands on the operation's own value or exception, and that a slow
 * operation is cancelled with a Timeout error. Elapsed times are compared with bounds far from
 * both the short sleeps and the long limits, so a wait for the wrong one shows.
 */
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

TEST(WithTimeout, FastOperationKeepsItsValue) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        auto r = co_await with_timeout(1s, []() -> Task<int> {
            co_await sleep_for(1ms);
            co_return 5;
        }());
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 5);
    }());
}

// Asio's || flattens variants; the result must still be the operation's own.
TEST(WithTimeout, KeepsAVariantResultWhole) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        using V = std::variant<int, std::string>;
        auto r = co_await with_timeout(1s, []() -> Task<V> { co_return V(std::string("second")); }());
        CO_ASSERT_TRUE(r.has_value());
        // The string is the second alternative, so a result reduced to the variant's first one
        // would throw here.
        EXPECT_EQ(std::get<std::string>(*r), "second");
    }());
}

TEST(WithTimeout, SlowOperationIsCancelledAtTheLimit) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await with_timeout(50ms, sleep_for(30s));
        // 2 s lies far above the 50 ms limit and far below the 30 s sleep, so a slow machine
        // passes but an uncancelled sleep does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(r.error().message(), "timed out after 50 ms");
    }());
    EXPECT_EQ(timeout_message(30s), "timed out after 30 s");
}

// An exception of the operation ends the wait at once, not at the limit.
TEST(WithTimeout, AnExceptionOfTheOperationPassesThroughAtOnce) {
    Runtime rt;
    const auto took = testing::elapsed([&] {
        run_limited(rt, [&]() -> Task<void> {
            try {
                co_await with_timeout(30s, []() -> Task<int> {
                    co_await sleep_for(1ms);
                    throw std::runtime_error("broken");
                }());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "broken");
            }
        }());
    });
    // Waiting for the 30 s limit would fail here too: run_limited cuts the body off after its
    // default 10 s.
    EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace parlox::runtime
