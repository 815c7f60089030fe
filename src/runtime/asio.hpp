#pragma once

// For the few files that drive Asio themselves (sockets, descriptors,
// signals, timers): the loop's Asio executor, and `use_task`, the completion
// token that makes an Asio operation awaitable inside a runtime::Task.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, asio::as_tuple(runtime::use_task));
//
// Like asio::use_awaitable: an error_code or exception_ptr first argument
// that is set is thrown (boost::system::system_error), the other arguments
// are the value (none, one, or a tuple). Cancelling the task cancels the
// operation (terminal), and a task already cancelled does not start one.
// Adapters such as as_tuple, redirect_error and bind_cancellation_slot wrap
// it as they wrap use_awaitable.

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/chain.hpp"
#include "runtime/task.hpp"

namespace parlox::runtime {

struct Executor::Loop {
    // One thread runs it: Asio then keeps handlers queued by that thread off the shared queue.
    boost::asio::io_context io{1};
};

inline boost::asio::io_context::executor_type asio_executor(const Executor& ex) {
    return ex.loop()->io.get_executor();
}

struct use_task_t {};
inline constexpr use_task_t use_task{};

namespace detail {
struct ThisAsioExecutor {
    std::optional<boost::asio::io_context::executor_type> ex;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        ex.emplace(asio_executor(executor_of(*h.promise().chain)));
        return false;
    }
    boost::asio::io_context::executor_type await_resume() const noexcept { return *ex; }
};
}  // namespace detail

namespace detail {

// Shared by the waiting frame and the handler. The handler alone holds the
// way back to the frame: were the frame's awaiter to hold it too, a handler
// that is dropped unrun (the loop torn down) would leave frame and chain
// holding each other.
template <typename... Args>
struct AsioOpState {
    std::optional<std::tuple<std::decay_t<Args>...>> result;
    boost::asio::cancellation_signal signal;
};

// The handler Asio calls on the loop; it carries the loop as its executor and
// the task's cancellation as its slot.
template <typename... Args>
struct AsioHandler {
    using executor_type = boost::asio::io_context::executor_type;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    executor_type get_executor() const noexcept { return ex; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }

    template <typename... A>
    void operator()(A&&... args) {
        state->result.emplace(std::forward<A>(args)...);
        state.reset();
        resumption.resume();
    }

    executor_type ex;
    std::shared_ptr<AsioOpState<Args...>> state;
    Resumption resumption;
};

template <typename T>
constexpr bool is_error_arg = std::is_same_v<T, boost::system::error_code> || std::is_same_v<T, std::exception_ptr>;

template <typename... Args>
struct AsioOp : Suspension<AsioOp<Args...>> {
    using Launch = std::move_only_function<void(AsioHandler<Args...>)>;
    explicit AsioOp(Launch l) : launch(std::move(l)) {}
    AsioOp(AsioOp&&) = default;
    // Emptied in place: g++ 12 can run a co_await temporary's destructor twice.
    ~AsioOp() {
        state.reset();
        launch = nullptr;
    }

    bool start(Chain& chain, Resumption r) {
        state = std::make_shared<AsioOpState<Args...>>();
        chain.on_cancel = [st = std::weak_ptr(state)] {
            if (auto s = st.lock()) s->signal.emit(boost::asio::cancellation_type::terminal);
        };
        std::exchange(launch, nullptr)(AsioHandler<Args...>{asio_executor(chain.ex), state, std::move(r)});
        return true;
    }

    auto await_resume() {
        this->check();
        return unpack(std::move(*state->result), std::index_sequence_for<Args...>{});
    }

private:
    template <std::size_t... I>
    static auto unpack(std::tuple<std::decay_t<Args>...>&& r, std::index_sequence<I...>) {
        using First = std::tuple_element_t<0, std::tuple<std::decay_t<Args>..., void*>>;
        if constexpr (sizeof...(Args) > 0 && is_error_arg<First>) {
            auto& e = std::get<0>(r);
            if constexpr (std::is_same_v<First, boost::system::error_code>) {
                if (e) throw boost::system::system_error(e);
            } else {
                if (e) std::rethrow_exception(e);
            }
            return rest<1>(std::move(r), std::make_index_sequence<sizeof...(Args) - 1>{});
        } else {
            return rest<0>(std::move(r), std::make_index_sequence<sizeof...(Args)>{});
        }
    }
    template <std::size_t Skip, std::size_t... I>
    static auto rest(std::tuple<std::decay_t<Args>...>&& r, std::index_sequence<I...>) {
        if constexpr (sizeof...(I) == 0) {
            return;
        } else if constexpr (sizeof...(I) == 1) {
            return std::move(std::get<Skip>(r));
        } else {
            return std::make_tuple(std::move(std::get<Skip + I>(r))...);
        }
    }

    Launch launch;
    std::shared_ptr<AsioOpState<Args...>> state;
};

}  // namespace detail
}  // namespace parlox::runtime

template <typename... Args>
class boost::asio::async_result<parlox::runtime::use_task_t, void(Args...)> {
public:
    using return_type = parlox::runtime::detail::AsioOp<Args...>;

    template <typename Initiation, typename... InitArgs>
    static return_type initiate(Initiation&& init, parlox::runtime::use_task_t, InitArgs&&... args) {
        return return_type([init = std::forward<Initiation>(init), ... args = std::forward<InitArgs>(args)](
                               parlox::runtime::detail::AsioHandler<Args...> handler) mutable {
            std::move(init)(std::move(handler), std::move(args)...);
        });
    }
};

// `co_await boost::asio::this_coro::executor` inside a runtime::Task: the
// loop's Asio executor, as in an Asio coroutine.
namespace boost::asio::this_coro {
inline parlox::runtime::detail::ThisAsioExecutor operator co_await(executor_t) noexcept {
    return {};
}
}  // namespace boost::asio::this_coro
