#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Threads for work that blocks (file and process work, library calls without
// an async form), kept apart from the io_context's threads so that blocking
// work never stalls sockets and timers.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();  // waits for the jobs already queued
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::move_only_function<void()> job);
    // Stops taking jobs and waits for the running ones.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// Runs `job` on the pool and resumes the caller on its own executor; an
// exception of the job is rethrown in the caller. Not cancellable: the caller
// stays suspended until the job has ended, whatever cancellation arrives.
Task<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job);
}  // namespace detail

// Runs `f` on the blocking pool and returns its result to the coroutine.
template <typename F>
auto run_blocking(BlockingPool& pool, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_on_pool(pool, std::move(f));
    } else {
        std::optional<R> out;
        co_await detail::run_on_pool(pool, [&out, &f] { out.emplace(f()); });
        co_return std::move(*out);
    }
}

}  // namespace parlox::runtime
