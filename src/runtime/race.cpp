/*
 * Awaits two tasks at once through Asio's awaitable operators, `||` for one winner and `&&` for
 * both.
 */
#include "runtime/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace parlox::runtime {

Task<std::size_t> first_of(Task<void> a, Task<void> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(a) || std::move(b));
    // Index 0 means `a` won, 1 means `b`.
    co_return outcome.index();
}

Task<void> both_of(Task<void> a, Task<void> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (std::move(a) && std::move(b));
}

}  // namespace parlox::runtime
