#pragma once

// The recorder's time: what its waits and its disk watcher measure and sleep
// on, replaceable so that the tests run hours of a recording in an instant.

#include <chrono>
#include <memory>
#include <optional>

#include "runtime/oneshot.hpp"
#include "runtime/pair.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

using RecorderTime = std::chrono::steady_clock::time_point;

class RecorderClock {
public:
    virtual ~RecorderClock() = default;
    virtual RecorderTime now() const = 0;
    // Cancellable.
    virtual runtime::Task<void> sleep_until(RecorderTime t) = 0;
    // The wall time that goes into records and that the network wait's rules
    // measure; it moves with `now` in the tests.
    virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }
};

// The steady clock and the loop's timers.
std::shared_ptr<RecorderClock> steady_recorder_clock();

// The one-shot's outcome, or none when `until` came first; the receiver
// keeps what may still come.
template <typename T>
runtime::Task<std::optional<std::expected<T, runtime::RecvError>>> recv_until(RecorderClock& clock,
                                                                              runtime::OneShotReceiver<T>& from,
                                                                              RecorderTime until) {
    if (auto ready = from.try_recv(); ready || ready.error() == runtime::RecvError::Closed) {
        co_return std::optional<std::expected<T, runtime::RecvError>>(std::move(ready));
    }
    auto racing = runtime::race(from.recv(), clock.sleep_until(until));
    auto won = co_await std::move(racing);
    if (won.index() == 1) co_return std::nullopt;
    co_return std::optional<std::expected<T, runtime::RecvError>>(std::move(std::get<0>(won)));
}

}  // namespace parlox::daemon
