#include "runtime/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlox::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitQueue::Waiter {
    // Schedules the parked coroutine's resumption on its own executor (as a
    // continuation: preferably on the waker's thread); emptied once used.
    std::move_only_function<void(error_code)> resume;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
    bool queued = false;
};

WaitQueue::~WaitQueue() {
    std::list<std::shared_ptr<Waiter>> left;
    {
        std::lock_guard lk(*mutex_);
        left.swap(waiters_);
        for (auto& w : left) w->queued = false;
    }
    for (auto& w : left) {
        if (w->resume) std::exchange(w->resume, nullptr)(asio::error::operation_aborted);
    }
}

void WaitQueue::park_locked(const std::shared_ptr<Waiter>& w) {
    waiters_.push_back(w);
    w->pos = std::prev(waiters_.end());
    w->queued = true;
}

Task<void> WaitQueue::wait(std::function<bool()> ready) {
    {
        std::lock_guard lk(*mutex_);
        if (ready()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [this, &ready](auto handler) {
            auto w = std::make_shared<Waiter>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            w->resume = [h = std::move(handler)](error_code ec) mutable {
                auto ex = asio::get_associated_executor(h);
                asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            };
            std::unique_lock lk(*mutex_);
            // Ready meanwhile: complete through the executor, never inline.
            if (ready()) {
                auto resume = std::exchange(w->resume, nullptr);
                lk.unlock();
                resume(error_code{});
                return;
            }
            park_locked(w);
            lk.unlock();
            if (slot.is_connected()) {
                slot.assign([this, w](asio::cancellation_type) {
                    std::unique_lock lk(*mutex_);
                    if (!w->queued) return;  // already woken: the wake-up wins
                    waiters_.erase(w->pos);
                    w->queued = false;
                    auto resume = std::exchange(w->resume, nullptr);
                    lk.unlock();
                    resume(asio::error::operation_aborted);
                });
            }
        },
        asio::use_awaitable);
}

bool WaitQueue::wake_one_locked() {
    if (waiters_.empty()) return false;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    std::exchange(w->resume, nullptr)(error_code{});
    return true;
}

void WaitQueue::wake_all_locked() {
    while (wake_one_locked()) {
    }
}

}  // namespace parlox::runtime
