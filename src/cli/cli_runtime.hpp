#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// g++ 12 reports Asio's coroutine-frame allocator (the operator new/delete pair
// of awaitable_frame_base) as mismatched at the end of every coroutine body, a
// known false positive; it stays off for the rest of any file that includes this.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace parlox::cli {

namespace asio = boost::asio;

// What one run of `parlox` works on: the event loop that the main thread drives,
// and threads for work that blocks (reading standard input, for one).
struct CliRuntime {
    asio::io_context io;
    asio::thread_pool blocking{2};
};

// Runs `f` on `pool` and resumes the caller on its own executor with the
// result. Not cancellable; the program abandons such work by ending.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_on_pool(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "return a value");
    auto ex = co_await asio::this_coro::executor;
    std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                         void(std::exception_ptr, std::optional<R>)>(
        [&pool, ex, f = std::move(f)](auto handler) mutable {
            asio::post(pool, [ex, f = std::move(f), handler = std::move(handler)]() mutable {
                std::optional<R> value;
                std::exception_ptr failure;
                try {
                    value.emplace(f());
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(ex, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                    std::move(handler)(failure, std::move(value));
                });
            });
        },
        asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace parlox::cli
