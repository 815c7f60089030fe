#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace parlox::runtime {

// A value computed at most once by an asynchronous run and then kept. Callers
// that arrive while a run is under way wait for it and get its value. A run
// whose caller is cancelled leaves no value: the next caller in line starts
// its own run from the beginning. Used on the loop; the cell must outlive the
// calls awaiting it.
template <typename T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The kept value; none until a run has finished.
    const std::optional<T>& get() const { return value_; }

    // The kept value, or the value of `make()` (a Task<T>) once it is run.
    template <typename F>
        requires std::is_same_v<std::invoke_result_t<F&>, Task<T>>
    Task<T> get_or_run(F make) {
        if (value_) co_return *value_;
        auto locking = mutex_.lock();
        AsyncMutex::Guard turn = co_await std::move(locking);
        if (!value_) {
            Task<T> run = make();
            T value = co_await std::move(run);
            value_.emplace(std::move(value));
        }
        co_return *value_;
    }

private:
    AsyncMutex mutex_;
    std::optional<T> value_;
};

}  // namespace parlox::runtime
