#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Coroutines parked until another party wakes them: the building block of
// AsyncMutex, Watch, Channel, OneShot and the task owners. Waiting suspends
// the coroutine without holding a thread or the queue's mutex. A parked
// waiter honours cancellation (with_timeout, TaskHandle::abort): it leaves
// the queue and its wait() throws boost::system::system_error(operation_aborted).
//
// Waiters run on the loop; wake-ups may come from any thread (a sender on an
// audio or transfer thread), as both sides decide under mutex() who resumes a
// waiter, and a woken waiter resumes through its executor, never inline.
class WaitQueue {
public:
    WaitQueue() : mutex_(&own_mutex_) {}
    // Shares an owner's mutex: several queues over one state (a channel's
    // receiver and its senders).
    explicit WaitQueue(std::mutex& shared) : mutex_(&shared) {}
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Guards the queue and whatever state the owner decides with `ready`.
    std::mutex& mutex() { return *mutex_; }

    // Returns at once when `ready()` (called with mutex() held) says true;
    // otherwise parks until woken. `ready` is not asked again after a wake-up:
    // the waker has already decided for the waiter.
    Task<void> wait(std::function<bool()> ready);

    // With mutex() held: wake the oldest waiter; false when none waits.
    bool wake_one_locked();
    // With mutex() held: wake every waiter.
    void wake_all_locked();
    bool has_waiters_locked() const;

    struct Waiter;
    struct Park;

private:
    void park_locked(const std::shared_ptr<Waiter>& w);

    std::mutex own_mutex_;
    std::mutex* mutex_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace parlox::runtime
