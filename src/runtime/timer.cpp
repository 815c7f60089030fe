#include "runtime/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/timeout.hpp"

namespace parlox::runtime {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

Task<bool> finished_within(std::chrono::steady_clock::duration limit, Task<void> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    co_return outcome.index() == 0;
}

}  // namespace detail

std::string timeout_message(std::chrono::steady_clock::duration limit) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(limit).count();
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("timed out after {} s", ms / 1000);
    return fmt::format("timed out after {} ms", ms);
}

}  // namespace parlox::runtime
