#include "runtime/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace parlox::runtime {

namespace asio = boost::asio;

struct BlockingPool::Impl {
    explicit Impl(std::size_t n) : pool(n) {}
    asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::move_only_function<void()> job) {
    asio::post(impl_->pool, [job = std::move(job)]() mutable { job(); });
}

void BlockingPool::join() { impl_->pool.join(); }

namespace detail {

Task<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job) {
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&pool, &job, &failure](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            pool.post([&job, &failure, h = std::move(handler), work = std::move(work)]() mutable {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
                work.reset();
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace parlox::runtime
