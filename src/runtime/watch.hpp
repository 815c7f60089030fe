#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"

namespace parlox::runtime {

// A channel that keeps only its latest value and a version number. Every
// publication advances the version and wakes every waiting receiver. Sending
// is allowed from any thread (levels from an audio thread); receivers wait on
// the loop. Copies of a Watch share one channel (they are its senders);
// sending through a const Watch is allowed, as the handle itself does not
// change. `close` ends the channel for good: waiting receivers wake, and
// every receiver reports it.
template <typename T>
class Watch {
    struct Shared {
        explicit Shared(T v) : value(std::move(v)) {}
        WaitQueue queue;
        T value;                    // guarded by queue.mutex()
        std::uint64_t version = 0;  // guarded by queue.mutex()
        bool closed = false;        // guarded by queue.mutex()
        std::atomic<std::size_t> receivers{0};
    };

public:
    class Receiver {
    public:
        Receiver(const Receiver& other) : s_(other.s_), seen_(other.seen_) { ++s_->receivers; }
        Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)), seen_(other.seen_) {}
        Receiver& operator=(Receiver other) noexcept {
            std::swap(s_, other.s_);
            seen_ = other.seen_;
            return *this;
        }
        ~Receiver() {
            if (s_) --s_->receivers;
        }

        // The latest value, without marking it seen.
        T get() const {
            std::lock_guard lk(s_->queue.mutex());
            return s_->value;
        }
        // The latest value, marked seen.
        T get_and_update() {
            std::lock_guard lk(s_->queue.mutex());
            seen_ = s_->version;
            return s_->value;
        }
        bool has_changed() const { return version_now() != seen_; }
        std::uint64_t seen_version() const { return seen_; }
        // The sending side closed the channel; the last value stays readable.
        bool is_closed() const {
            std::lock_guard lk(s_->queue.mutex());
            return s_->closed;
        }
        // Waits until a publication this receiver has not seen, then marks it
        // seen; also returns once the channel is closed (see is_closed).
        Task<void> changed() {
            auto s = s_;
            co_await s->queue.wait([&] { return s->version != seen_ || s->closed; });
            seen_ = version_now();
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<Shared> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) { ++s_->receivers; }
        std::uint64_t version_now() const {
            std::lock_guard lk(s_->queue.mutex());
            return s_->version;
        }
        std::shared_ptr<Shared> s_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial) : s_(std::make_shared<Shared>(std::move(initial))) {}

    // Stores the value and wakes every receiver, also when it is unchanged.
    void send(T v) const {
        std::lock_guard lk(s_->queue.mutex());
        s_->value = std::move(v);
        publish_locked();
    }
    // For values nobody needs to see unless watched (levels): publishes only
    // while at least one receiver exists; answers whether it did.
    bool send_if_listened(T v) const {
        if (!has_receivers()) return false;
        send(std::move(v));
        return true;
    }
    bool has_receivers() const { return s_->receivers.load() > 0; }
    // Ends the channel: wakes every waiting receiver, and receivers report
    // is_closed() from now on. Later sends still store their value.
    void close() const {
        std::lock_guard lk(s_->queue.mutex());
        s_->closed = true;
        s_->queue.wake_all_locked();
    }
    // Lets `modify` edit the value in place; publishes only when it returns
    // true. `modify` runs under the channel's lock: keep it short.
    template <typename F>
    bool send_if_modified(F&& modify) const {
        std::lock_guard lk(s_->queue.mutex());
        const bool changed = modify(s_->value);
        if (changed) publish_locked();
        return changed;
    }
    T get() const {
        std::lock_guard lk(s_->queue.mutex());
        return s_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lk(s_->queue.mutex());
        return s_->version;
    }
    // A receiver that has seen the current value.
    Receiver subscribe() const {
        std::lock_guard lk(s_->queue.mutex());
        return Receiver(s_, s_->version);
    }

private:
    void publish_locked() const {
        ++s_->version;
        s_->queue.wake_all_locked();
    }
    std::shared_ptr<Shared> s_;
};

}  // namespace parlox::runtime
