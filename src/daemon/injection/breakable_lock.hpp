#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace parlox::daemon::injection {

// A value behind a mutex that marks itself broken when an exception leaves a
// holder: whatever that holder was doing may have left the value half
// changed, so no later holder gets it.
template <typename T>
class BreakableLock {
public:
    BreakableLock() = default;
    explicit BreakableLock(T value) : value_(std::move(value)) {}

    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Lets go before the guard ends; the guard is then empty.
        void unlock() {
            owner_ = nullptr;
            lock_.unlock();
        }

    private:
        friend class BreakableLock;
        explicit Guard(BreakableLock& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        BreakableLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The value, or none once broken.
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (broken_) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    bool broken() {
        std::lock_guard lk(mutex_);
        return broken_;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool broken_ = false;
};

}  // namespace parlox::daemon::injection
