#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"

// ASSERT_* for coroutine bodies (gtest's ASSERT_* use a plain return).
#define CO_ASSERT_TRUE(cond)                              \
    if (!(cond)) {                                        \
        ADD_FAILURE() << "expected true: " #cond;         \
        co_return;                                        \
    }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace parlox::runtime::testing {

using namespace std::chrono_literals;

// Runs `body` on the runtime; a body that hangs fails the test instead of the run.
template <typename T>
T run_limited(Runtime& rt, Task<T> body, std::chrono::milliseconds limit = 10s) {
    auto outcome = rt.block_on(with_timeout(limit, std::move(body)));
    if (!outcome) {
        ADD_FAILURE() << "test body: " << outcome.error().full_text();
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return T{};
        }
    }
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

using parlox::testing::eventually;

// How long `f` took.
template <typename F>
std::chrono::steady_clock::duration elapsed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
}

}  // namespace parlox::runtime::testing
