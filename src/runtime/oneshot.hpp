#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/recv.hpp"
#include "runtime/task.hpp"

namespace parlox::runtime {

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {

template <typename T>
struct OneShotState : Mailbox {
    std::expected<T, RecvError> take_locked() {
        if (value) {
            T v = std::move(*value);
            value.reset();
            return v;
        }
        if (sender_done) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Empty);
    }

    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped unfired
    bool receiver_gone = false;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> open_oneshot();

}  // namespace detail

// Sends one value, from any thread. Dropped unfired, the receiver reads Closed.
template <typename T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            st_ = std::exchange(o.st_, nullptr);
        }
        return *this;
    }
    ~OneShotSender() { finish(std::nullopt); }

    // Works once: false when already sent or when the receiver is gone (the
    // value is then dropped).
    bool send(T value) { return finish(std::move(value)); }

    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mutex);
        return st_->receiver_gone;
    }

private:
    friend std::pair<OneShotSender, OneShotReceiver<T>> detail::open_oneshot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

    bool finish(std::optional<T> value) {
        auto st = std::exchange(st_, nullptr);
        if (!st) return false;
        std::lock_guard lk(st->mutex);
        st->sender_done = true;
        const bool sent = value && !st->receiver_gone;
        if (sent) st->value = std::move(value);
        st->wake_locked();
        return sent;
    }

    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            leave();
            st_ = std::exchange(o.st_, nullptr);
        }
        return *this;
    }
    ~OneShotReceiver() { leave(); }

    // The value, or Closed when the sender went without sending (or the value
    // was already taken). Cancellable; on the loop.
    Task<std::expected<T, RecvError>> recv() {
        auto st = st_;
        if (!st) co_return std::unexpected(RecvError::Closed);
        auto r = co_await st->template recv<T>([s = st.get()] { return s->take_locked(); });
        co_return r;
    }

    // Empty while the value may still come.
    std::expected<T, RecvError> try_recv() {
        if (!st_) return std::unexpected(RecvError::Closed);
        std::lock_guard lk(st_->mutex);
        return st_->take_locked();
    }

    // Blocking receive for a thread that is not the loop.
    std::expected<T, RecvError> recv_for(std::chrono::milliseconds limit) {
        if (!st_) return std::unexpected(RecvError::Closed);
        return st_->template recv_for<T>(limit, [s = st_.get()] { return s->take_locked(); });
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver> detail::open_oneshot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

    void leave() {
        auto st = std::exchange(st_, nullptr);
        if (!st) return;
        std::optional<T> dropped;
        std::lock_guard lk(st->mutex);
        st->receiver_gone = true;
        dropped.swap(st->value);  // destroyed once the lock is released
    }

    std::shared_ptr<detail::OneShotState<T>> st_;
};

namespace detail {
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> open_oneshot() {
    auto st = std::make_shared<OneShotState<T>>();
    return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}
}  // namespace detail

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    return detail::open_oneshot<T>();
}

}  // namespace parlox::runtime
