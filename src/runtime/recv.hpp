#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"

namespace parlox::runtime {

// Why a receive gave no value: every sender is gone (Closed), the time limit
// passed (TimedOut), or nothing is there yet (Empty, from the non-waiting forms).
enum class RecvError { Closed, TimedOut, Empty };

namespace detail {

// The receiving side shared by Channel and OneShot: one mutex over the state,
// the coroutines waiting on the loop and the threads waiting with a limit.
// Senders may be on any thread.
struct Mailbox {
    std::mutex mutex;
    WaitQueue receivers{mutex};
    std::condition_variable blocked;  // recv_for on a thread that is not the loop

    // With mutex held, after anything a receiver waits for has changed.
    void wake_locked() {
        receivers.wake_all_locked();
        blocked.notify_all();
    }

    // `take` (called with mutex held) gives a value, or Closed, or Empty while
    // a value may still come.
    template <typename T, typename Take>
    Task<std::expected<T, RecvError>> recv(Take take) {
        std::expected<T, RecvError> r = std::unexpected(RecvError::Empty);
        const auto settled = [&] { return r.has_value() || r.error() != RecvError::Empty; };
        for (;;) {
            // A woken waiter takes on the next round; ready() is not asked for it.
            co_await receivers.wait([&] {
                r = take();
                return settled();
            });
            if (settled()) co_return std::move(r);
        }
    }

    template <typename T, typename Take>
    std::expected<T, RecvError> recv_for(std::chrono::milliseconds limit, Take take) {
        std::expected<T, RecvError> r = std::unexpected(RecvError::Empty);
        std::unique_lock lk(mutex);
        const bool settled = blocked.wait_for(lk, limit, [&] {
            r = take();
            return r.has_value() || r.error() != RecvError::Empty;
        });
        if (!settled) return std::unexpected(RecvError::TimedOut);
        return r;
    }
};

}  // namespace detail
}  // namespace parlox::runtime
