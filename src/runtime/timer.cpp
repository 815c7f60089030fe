#include "runtime/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "runtime/asio.hpp"
#include "runtime/pair.hpp"
#include "runtime/timeout.hpp"

namespace parlox::runtime {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    const Executor ex = co_await this_executor();
    boost::asio::steady_timer timer(asio_executor(ex), d);
    co_await timer.async_wait(use_task);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
    const Executor ex = co_await this_executor();
    boost::asio::steady_timer timer(asio_executor(ex), t);
    co_await timer.async_wait(use_task);
}

namespace detail {

Task<bool> finished_within(std::chrono::steady_clock::duration limit, Task<void> op) {
    // The first to end settles it: an exception of `op` passes through at once.
    Task<FirstOf<void, void>> racing = first_of(std::move(op), sleep_for(limit));
    FirstOf<void, void> outcome = co_await std::move(racing);
    if (outcome.order[0] == 0) {
        if (outcome.a_error) std::rethrow_exception(outcome.a_error);
        co_return true;
    }
    // The limit passed: `op` was cancelled and has ended. A value it produced
    // as the limit passed still counts.
    if (outcome.a) co_return true;
    if (outcome.a_error && !outcome.b_error) {
        try {
            std::rethrow_exception(outcome.a_error);
        } catch (const boost::system::system_error& e) {
            if (e.code() != boost::asio::error::operation_aborted) throw;
        }
    }
    if (outcome.b_error) std::rethrow_exception(outcome.b_error);  // the awaiting task itself was cancelled
    co_return false;
}

}  // namespace detail

std::string timeout_message(std::chrono::steady_clock::duration limit) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(limit).count();
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("timed out after {} s", ms / 1000);
    return fmt::format("timed out after {} ms", ms);
}

}  // namespace parlox::runtime
