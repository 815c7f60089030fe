#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/recv.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"

namespace parlox::runtime {

enum class TrySend { Sent, Full, Closed };

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState : Mailbox {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    bool has_room_locked() const { return capacity == 0 || items.size() < capacity; }

    // Moves `value` in only when sent.
    TrySend push_locked(T& value) {
        if (closed) return TrySend::Closed;
        if (!has_room_locked()) return TrySend::Full;
        items.push_back(std::move(value));
        wake_locked();
        return TrySend::Sent;
    }

    std::expected<T, RecvError> take_locked() {
        if (!items.empty()) {
            T value = std::move(items.front());
            items.pop_front();
            senders.wake_all_locked();
            return value;
        }
        if (senders_gone || closed) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Empty);
    }

    void close_locked() {
        closed = true;
        senders.wake_all_locked();
    }

    WaitQueue senders{mutex};  // bounded sends waiting for room
    const std::size_t capacity;  // 0: unbounded
    std::deque<T> items;
    bool senders_gone = false;
    bool closed = false;  // by the receiver
};

// Shared by every copy of a Sender; the last copy to go ends the stream.
template <typename T>
struct SenderLife {
    explicit SenderLife(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
    ~SenderLife() {
        std::lock_guard lk(state->mutex);
        state->senders_gone = true;
        state->wake_locked();
    }
    SenderLife(const SenderLife&) = delete;
    SenderLife& operator=(const SenderLife&) = delete;
    std::shared_ptr<ChannelState<T>> state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> open_channel(std::size_t capacity);

}  // namespace detail

// The sending side of a channel: copyable, each copy a sender. The receiver
// sees the end once every copy is gone.
template <typename T>
class Sender {
public:
    Sender() = default;

    // Waits for room (bounded channels), then sends; false when the receiver
    // closed or went (the value is dropped). Cancellable; on the loop.
    Task<bool> send(T value) {
        auto life = life_;
        if (!life) co_return false;
        auto& st = *life->state;
        TrySend outcome = TrySend::Full;
        while (outcome == TrySend::Full) {
            co_await st.senders.wait([&] {
                outcome = st.push_locked(value);
                return outcome != TrySend::Full;
            });
        }
        co_return outcome == TrySend::Sent;
    }

    // Never waits; callable from any thread. The value is dropped when not sent.
    TrySend try_send(T value) {
        if (!life_) return TrySend::Closed;
        auto& st = *life_->state;
        std::lock_guard lk(st.mutex);
        return st.push_locked(value);
    }

    // The receiver closed or went: nothing sent is read any more.
    bool is_closed() const {
        if (!life_) return true;
        std::lock_guard lk(life_->state->mutex);
        return life_->state->closed;
    }

private:
    friend std::pair<Sender, Receiver<T>> detail::open_channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::SenderLife<T>> life) : life_(std::move(life)) {}
    std::shared_ptr<detail::SenderLife<T>> life_;
};

// The receiving side: one owner. Dropping it closes the channel.
template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::exchange(o.st_, nullptr);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; none once every sender is gone (or the channel was
    // closed) and nothing is queued. Cancellable; on the loop.
    Task<std::optional<T>> recv() {
        auto st = st_;
        if (!st) co_return std::nullopt;
        auto r = co_await st->template recv<T>([s = st.get()] { return s->take_locked(); });
        if (!r) co_return std::nullopt;
        co_return std::move(*r);
    }

    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::lock_guard lk(st_->mutex);
        auto r = st_->take_locked();
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // Never waits, from any thread: a value, Empty while one may still come,
    // or Closed once every sender is gone and nothing is queued.
    std::expected<T, RecvError> try_take() {
        if (!st_) return std::unexpected(RecvError::Closed);
        std::lock_guard lk(st_->mutex);
        return st_->take_locked();
    }

    // Blocking receive for a thread that is not the loop: a value, Closed, or
    // TimedOut once `limit` has passed.
    std::expected<T, RecvError> recv_for(std::chrono::milliseconds limit) {
        if (!st_) return std::unexpected(RecvError::Closed);
        return st_->template recv_for<T>(limit, [s = st_.get()] { return s->take_locked(); });
    }

    // Refuses further sends; what is queued can still be received.
    void close() {
        if (!st_) return;
        std::lock_guard lk(st_->mutex);
        st_->close_locked();
    }

private:
    friend std::pair<Sender<T>, Receiver> detail::open_channel<T>(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

namespace detail {
// capacity 0 means unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> open_channel(std::size_t capacity) {
    auto st = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(std::make_shared<SenderLife<T>>(st)), Receiver<T>(st)};
}
}  // namespace detail

// A channel holding at most `capacity` values (at least one); send waits for room.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    return detail::open_channel<T>(capacity == 0 ? 1 : capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    return detail::open_channel<T>(0);
}

}  // namespace parlox::runtime
