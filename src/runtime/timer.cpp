#include "runtime/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "runtime/asio.hpp"
#include "runtime/pair.hpp"
#include "runtime/timeout.hpp"

namespace parlox::runtime {

namespace {

// The wait of both sleeps. Cancelled, it marks the sleeping frame aborted
// instead of throwing: the frame's awaiter throws the abort as before, and
// the runtime's own frames (races, time limits) pass it on without a throw.
struct TimerWait : detail::Suspension<TimerWait> {
    using Handler = detail::AsioHandler<boost::system::error_code>;

    boost::asio::steady_timer& timer;
    detail::PromiseBase* frame = nullptr;
    std::shared_ptr<detail::AsioOpState<boost::system::error_code>> state;

    explicit TimerWait(boost::asio::steady_timer& t) : timer(t) {}

    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        frame = &h.promise();
        return Suspension::await_suspend(h);
    }
    bool start(detail::Chain& chain, detail::Resumption r) {
        state = std::make_shared<detail::AsioOpState<boost::system::error_code>>();
        chain.on_cancel = [st = std::weak_ptr(state)] {
            if (auto s = st.lock()) s->signal.emit(boost::asio::cancellation_type::terminal);
        };
        timer.async_wait(Handler{asio_executor(chain.ex), state, std::move(r)});
        return true;
    }
    void await_resume() {
        const boost::system::error_code ec = aborted ? boost::asio::error::operation_aborted : std::get<0>(*state->result);
        if (ec == boost::asio::error::operation_aborted) {
            frame->aborted = true;
        } else if (ec) {
            throw boost::system::system_error(ec);
        }
    }
};

}  // namespace

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    const Executor ex = co_await this_executor();
    boost::asio::steady_timer timer(asio_executor(ex), d);
    TimerWait wait(timer);
    co_await wait;
}

Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
    const Executor ex = co_await this_executor();
    boost::asio::steady_timer timer(asio_executor(ex), t);
    TimerWait wait(timer);
    co_await wait;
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
