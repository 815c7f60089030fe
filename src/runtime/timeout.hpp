#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::runtime {

// "timed out after 30 s", "timed out after 250 ms".
std::string timeout_message(std::chrono::steady_clock::duration limit);

namespace detail {
// Runs `op` against a timer: true when it ended first. When the limit passes
// first, `op` is cancelled and waited for. Exceptions of `op` pass through.
// Out of line, so that Asio's awaitable operators stay in one file.
Task<bool> finished_within(std::chrono::steady_clock::duration limit, Task<void> op);

template <typename T>
Task<void> store_into(Task<T> op, std::optional<T>& out) {
    // Awaited into a local first: g++ 12 mishandles co_await inside an emplace.
    T value = co_await std::move(op);
    out.emplace(std::move(value));
}
}  // namespace detail

// Runs `op` with a time limit. When the limit passes first, `op` is cancelled
// (its pending operation ends with operation_aborted and is waited for) and
// the result is a Timeout error. Exceptions of `op` pass through. A job on the
// blocking pool has its token stopped and is waited for: the limit holds as
// far as the job honours its token.
template <typename T>
Task<Result<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
    // Every awaitable is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    if constexpr (std::is_void_v<T>) {
        Task<bool> race = detail::finished_within(limit, std::move(op));
        const bool finished = co_await std::move(race);
        if (finished) co_return Result<T>{};
    } else {
        // `out` outlives the wait: the operation has ended once it returns.
        std::optional<T> out;
        Task<void> stored = detail::store_into(std::move(op), out);
        Task<bool> race = detail::finished_within(limit, std::move(stored));
        const bool finished = co_await std::move(race);
        if (finished && out) co_return Result<T>(std::move(*out));
    }
    co_return std::unexpected(Error(timeout_message(limit), ErrorKind::Timeout));
}

}  // namespace parlox::runtime
