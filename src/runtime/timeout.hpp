#pragma once

// Heavy: pulls in Asio's awaitable operators and timers. Include it only in
// the .cpp files that put a time limit on a wait.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::runtime {

// "timed out after 30 s", "timed out after 250 ms".
std::string timeout_message(std::chrono::steady_clock::duration limit);

// Runs `op` with a time limit. When the limit passes first, `op` is cancelled
// (its pending operation ends with operation_aborted and is waited for) and
// the result is a Timeout error. Exceptions of `op` pass through. A job on the
// blocking pool has its token stopped and is waited for: the limit holds as
// far as the job honours its token.
namespace detail {
// Asio's operator|| flattens a std::variant result into its own variant; a
// box keeps the operation's value in one alternative whatever its type.
template <typename T>
struct Boxed {
    T value;
};
template <typename T>
Task<Boxed<T>> boxed(Task<T> op) {
    // Awaited into a local first: g++ 12 mishandles co_await inside braces.
    T value = co_await std::move(op);
    Boxed<T> box{std::move(value)};
    co_return box;
}
}  // namespace detail

template <typename T>
Task<Result<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    if constexpr (std::is_void_v<T>) {
        auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
        if (outcome.index() == 0) co_return Result<T>{};
    } else {
        auto outcome = co_await (detail::boxed(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
        if (outcome.index() == 0) co_return Result<T>(std::move(std::get<0>(outcome).value));
    }
    co_return std::unexpected(Error(timeout_message(limit), ErrorKind::Timeout));
}

}  // namespace parlox::runtime
