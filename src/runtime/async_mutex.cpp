#include "runtime/async_mutex.hpp"

namespace parlox::runtime {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    // Free means nobody waits either (unlock hands the lock to a waiter
    // without freeing it), so taking it here overtakes no one.
    if (auto free = try_lock()) co_return std::move(*free);
    // A woken waiter receives the lock from unlock() directly, so a newcomer
    // cannot overtake the queue.
    co_await queue_.wait([this] {
        if (locked_) return false;
        locked_ = true;
        return true;
    });
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(queue_.mutex());
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() {
    std::lock_guard lk(queue_.mutex());
    return locked_;
}

void AsyncMutex::unlock() {
    std::lock_guard lk(queue_.mutex());
    if (!queue_.wake_one_locked()) locked_ = false;
}

}  // namespace parlox::runtime
