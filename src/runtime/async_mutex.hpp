#pragma once

#include <optional>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"

namespace parlox::runtime {

// A mutual-exclusion lock for coroutines: a waiter suspends without holding a
// thread. Waiters are served in arrival order. Never hold a std::mutex across
// co_await; hold this instead.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns_lock() const { return m_ != nullptr; }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    // Takes the lock only when nobody holds it; never waits.
    std::optional<Guard> try_lock();
    bool is_locked();

private:
    void unlock();

    WaitQueue queue_;
    bool locked_ = false;  // guarded by queue_.mutex()
};

// A value that may only be reached through its AsyncMutex.
template <typename T>
class AsyncGuarded {
public:
    class Ref {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { guard_.release(); }

    private:
        friend class AsyncGuarded;
        Ref(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    template <typename... Args>
    explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Task<Ref> lock() {
        auto g = co_await mutex_.lock();
        co_return Ref(std::move(g), &value_);
    }
    std::optional<Ref> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Ref(std::move(*g), &value_);
    }
    AsyncMutex& mutex() { return mutex_; }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace parlox::runtime
