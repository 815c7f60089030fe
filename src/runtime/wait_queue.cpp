#include "runtime/wait_queue.hpp"

#include <atomic>

#include "runtime/chain.hpp"

namespace parlox::runtime {

// Whoever claims a waiter first resumes it: a waker (under the queue's
// mutex), the queue's destructor, or the waiting task's cancellation (on the
// loop, without the mutex: the queue may be gone by then). A cancelled waiter
// stays in the list until a waker or the next park drops it.
struct WaitQueue::Waiter {
    detail::Resumption resumption;
    bool* aborted = nullptr;  // in the parked frame; written just before it resumes
    std::atomic<bool> claimed{false};

    // From any thread; the coroutine resumes on its loop.
    void finish(bool abort) {
        auto r = std::move(resumption);
        bool* flag = aborted;
        r.executor().post([r = std::move(r), flag, abort]() mutable {
            *flag = abort;
            r.resume();
        });
    }
};

struct WaitQueue::Park : detail::Suspension<Park> {
    WaitQueue& queue;
    std::function<bool()>& ready;
    bool woken_aborted = false;

    bool start(detail::Chain& chain, detail::Resumption r);
    void await_resume() const {
        check();
        if (woken_aborted) detail::throw_aborted();
    }
};

WaitQueue::~WaitQueue() {
    std::list<std::shared_ptr<Waiter>> left;
    {
        std::lock_guard lk(*mutex_);
        left.swap(waiters_);
    }
    for (auto& w : left) {
        if (!w->claimed.exchange(true)) w->finish(true);
    }
}

void WaitQueue::park_locked(const std::shared_ptr<Waiter>& w) {
    std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& old) { return old->claimed.load(); });
    waiters_.push_back(w);
}

Task<void> WaitQueue::wait(std::function<bool()> ready) {
    {
        std::lock_guard lk(*mutex_);
        if (ready()) co_return;
    }
    Park park{{}, *this, ready};
    co_await park;
}

bool WaitQueue::Park::start(detail::Chain& chain, detail::Resumption r) {
    auto w = std::make_shared<WaitQueue::Waiter>();
    w->resumption = std::move(r);
    w->aborted = &woken_aborted;
    std::unique_lock lk(queue.mutex());
    // Ready meanwhile: complete through the executor, never inline.
    if (ready()) {
        w->claimed = true;
        lk.unlock();
        w->finish(false);
        return true;
    }
    queue.park_locked(w);
    lk.unlock();
    chain.on_cancel = [w] {
        if (!w->claimed.exchange(true)) w->finish(true);
    };
    return true;
}

bool WaitQueue::wake_one_locked() {
    while (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        if (w->claimed.exchange(true)) continue;  // cancelled meanwhile: the cancellation wins
        w->finish(false);
        return true;
    }
    return false;
}

void WaitQueue::wake_all_locked() {
    while (wake_one_locked()) {
    }
}

bool WaitQueue::has_waiters_locked() const {
    for (const auto& w : waiters_)
        if (!w->claimed.load()) return true;
    return false;
}

}  // namespace parlox::runtime
