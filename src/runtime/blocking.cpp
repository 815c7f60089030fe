#include "runtime/blocking.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "runtime/chain.hpp"

namespace parlox::runtime {

namespace {

constexpr const char* kBlockingLog = "parloxd::runtime";

using Job = std::move_only_function<void(std::stop_token)>;

void run_job(Job& job, std::stop_token token) {
    try {
        job(std::move(token));
    } catch (const std::exception& e) {
        log::error(kBlockingLog, "unexpected exception in the runtime: {}", e.what());
    } catch (...) {
        log::error(kBlockingLog, "unexpected exception in the runtime");
    }
}

}  // namespace

struct BlockingPool::Impl {
    Impl(std::size_t max, std::chrono::milliseconds idle, bool per_processor)
        : max_threads(max == 0 ? 1 : max), idle(idle), per_processor(per_processor) {}

    std::size_t limit_locked() {
        if (per_processor) {
            max_threads = std::max<std::size_t>(max_threads, std::thread::hardware_concurrency());
            per_processor = false;
        }
        return max_threads;
    }

    // Takes jobs until none came for `idle` (or the pool is joining and the
    // queue is empty), then hands its own thread object over to be joined.
    void worker(std::list<std::thread>::iterator self) {
        std::unique_lock lk(mutex);
        for (;;) {
            if (!jobs.empty()) {
                Job job = std::move(jobs.front());
                jobs.pop_front();
                lk.unlock();
                run_job(job, stop.get_token());
                job = nullptr;  // its captures go without the lock held
                lk.lock();
                continue;
            }
            if (joining) break;
            ++idle_threads;
            const bool woken = work.wait_for(lk, idle, [&] { return !jobs.empty() || joining; });
            --idle_threads;
            if (!woken) break;
        }
        // Whoever leaves next (or join) joins this thread; this one joins the
        // one that left before it.
        std::thread previous = std::exchange(last_left, std::move(*self));
        threads.erase(self);
        const bool pool_idle = threads.empty() && !joining;
        left.notify_all();
        lk.unlock();
        if (previous.joinable()) previous.join();
        // malloc gives back only the free memory at the top of a heap; what the
        // jobs freed below it (start-up's parsing, a dictation's buffers) would
        // stay resident for the daemon's idle life.
        if (pool_idle) ::malloc_trim(0);
    }

    void start_thread_locked() {
        threads.emplace_back();
        const auto self = std::prev(threads.end());
        try {
            *self = std::thread([this, self] { worker(self); });
        } catch (const std::system_error&) {
            threads.erase(self);
            throw;
        }
    }

    std::size_t max_threads;
    const std::chrono::milliseconds idle;
    bool per_processor;  // max_threads still to be raised to the processor count
    std::stop_source stop;
    mutable std::mutex mutex;
    std::condition_variable work;  // a job came, or join began
    std::condition_variable left;  // a thread left
    std::deque<Job> jobs;
    std::list<std::thread> threads;  // alive
    std::thread last_left;
    std::size_t idle_threads = 0;
    bool joining = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle, bool per_processor)
    : impl_(std::make_unique<Impl>(max_threads, idle, per_processor)) {}

BlockingPool::~BlockingPool() {
    request_stop();
    join();
}

void BlockingPool::post(Job job) {
    std::unique_lock lk(impl_->mutex);
    if (!impl_->joining) {
        impl_->jobs.push_back(std::move(job));
        if (impl_->jobs.size() <= impl_->idle_threads) {
            impl_->work.notify_one();
            return;
        }
        if (impl_->threads.size() >= impl_->limit_locked()) return;  // a busy thread takes it next
        try {
            impl_->start_thread_locked();
            return;
        } catch (const std::system_error& e) {
            if (!impl_->threads.empty()) return;
            log::warn(kBlockingLog, "cannot start a thread for blocking work ({}): running it in place", e.what());
            job = std::move(impl_->jobs.back());
            impl_->jobs.pop_back();
        }
    }
    // Refused (the pool is closing) or no thread at all: the job runs here
    // rather than vanish with a caller waiting for it.
    lk.unlock();
    run_job(job, impl_->stop.get_token());
}

void BlockingPool::request_stop() { impl_->stop.request_stop(); }

void BlockingPool::join() {
    std::thread last;
    {
        std::unique_lock lk(impl_->mutex);
        impl_->joining = true;
        impl_->work.notify_all();
        impl_->left.wait(lk, [&] { return impl_->threads.empty(); });
        last = std::move(impl_->last_left);
    }
    if (last.joinable()) last.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->threads.size();
}

namespace detail {

namespace {

// Shared by the job and the caller's cancellation, so neither outlives what
// it touches.
struct PoolCall {
    std::stop_source stop;
    std::exception_ptr failure;
    bool aborted = false;  // on the loop only
};

struct OnPool : Suspension<OnPool> {
    BlockingPool& pool;
    std::move_only_function<void(std::stop_token)>& job;
    std::shared_ptr<PoolCall> call = std::make_shared<PoolCall>();

    bool start(Chain& chain, Resumption r) {
        chain.on_cancel = [call = call] {
            call->aborted = true;
            call->stop.request_stop();
        };
        pool.post([call = call, job = std::move(job), r = std::move(r)](std::stop_token pool_stop) mutable {
            {
                std::stop_callback forward(pool_stop, [&call] { call->stop.request_stop(); });
                try {
                    job(call->stop.get_token());
                } catch (...) {
                    call->failure = std::current_exception();
                }
            }
            job = nullptr;
            // The caller resumes only now, so the job could refer to its frame.
            r.post();
        });
        return true;
    }
    void await_resume() const {
        check();
        if (call->aborted) throw_aborted();
        if (call->failure) std::rethrow_exception(call->failure);
    }
};

}  // namespace

Task<void> run_on_pool(BlockingPool& pool, std::move_only_function<void(std::stop_token)> job) {
    OnPool on_pool{{}, pool, job};
    co_await on_pool;
}

}  // namespace detail
}  // namespace parlox::runtime
