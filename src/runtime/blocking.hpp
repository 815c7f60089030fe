#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Threads for work that blocks (file and process work, library calls without
// an async form), kept off the loop so that blocking work never stalls
// sockets and timers. Threads start on demand up to the limit and leave after
// `idle` without work, so an idle daemon runs few of them.
class BlockingPool {
public:
    // `per_processor`: the limit is raised to the machine's processor count
    // where that is higher, counted when the first thread starts.
    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10),
                          bool per_processor = false);
    ~BlockingPool();  // requests stop on the running jobs, then joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; its token is the pool's, stopped when the pool goes. A job
    // posted once join() has begun is dropped without running.
    void post(std::move_only_function<void(std::stop_token)> job);
    // Asks every job, running or queued, to stop through its token.
    void request_stop();
    // Stops taking jobs, lets the queued and running ones end and waits for
    // every thread.
    void join();
    // Threads alive now.
    std::size_t thread_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// Runs `job` on the pool and resumes the caller on its own executor; an
// exception of the job is rethrown in the caller. On cancellation the job's
// token is stopped and the caller resumes with operation_aborted only once the
// job has returned, so the job may refer to the caller's frame.
Task<void> run_on_pool(BlockingPool& pool, std::move_only_function<void(std::stop_token)> job);

template <typename F>
decltype(auto) call_job(F& f, std::stop_token token) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(std::move(token));
    } else {
        return f();
    }
}

template <typename F>
using job_result_t = decltype(call_job(std::declval<F&>(), std::declval<std::stop_token>()));

}  // namespace detail

// Runs `f` (callable as f() or f(std::stop_token)) on the blocking pool and
// returns its result, or its exception, to the coroutine. Cancelling the
// coroutine stops the job's token; a job that honours it ends the wait early.
template <typename F>
auto run_blocking(BlockingPool& pool, F f) -> Task<detail::job_result_t<F>> {
    using R = detail::job_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_on_pool(pool, [&f](std::stop_token t) { detail::call_job(f, std::move(t)); });
    } else {
        std::optional<R> out;
        co_await detail::run_on_pool(pool, [&out, &f](std::stop_token t) { out.emplace(detail::call_job(f, std::move(t))); });
        co_return std::move(*out);
    }
}

}  // namespace parlox::runtime
