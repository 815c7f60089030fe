#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/task.hpp"
#include "runtime/wait_queue.hpp"
#include "util/error.hpp"

namespace parlox::runtime {

// The message of a thrown exception ("unknown exception" for a non-standard one).
std::string exception_what(std::exception_ptr e);
// Whether it is the operation_aborted of a stopped task.
bool is_abort(std::exception_ptr e);

namespace detail {

struct TaskCore {
    explicit TaskCore(std::string n);
    virtual ~TaskCore();
    std::string name;
    WaitQueue queue;
    bool done = false;             // guarded by queue.mutex()
    std::optional<Error> failure;  // guarded by queue.mutex()
    std::atomic<bool> abort_requested{false};
    // Called on the loop once the task has ended (its owner lets go of it).
    std::move_only_function<void()> on_end;
    struct Control;                // the executor and the cancellation signal
    std::unique_ptr<Control> control;
};

// Posted: the task starts on the loop after this call, never inside it. Now:
// it runs up to its first suspension inside this call, which must be on the loop.
enum class Start { Posted, Now };
void spawn_core(const Executor& ex, const std::shared_ptr<TaskCore>& core, Task<void> body,
                Start start = Start::Posted);
void abort_core(const std::shared_ptr<TaskCore>& core);
Task<void> join_core(std::shared_ptr<TaskCore> core);
bool finished_core(const std::shared_ptr<TaskCore>& core);

template <typename T>
struct TaskState : TaskCore {
    using TaskCore::TaskCore;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

template <typename T>
Task<void> store_result(Task<T> body, std::shared_ptr<TaskState<T>> st) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        st->value.emplace();
    } else {
        T value = co_await std::move(body);
        st->value.emplace(std::move(value));
    }
}

}  // namespace detail

// The handle of a task that someone waits for or stops. Dropping the handle
// leaves the task running.
template <typename T>
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop at its current or next suspension point; the
    // suspended operation ends with operation_aborted. A job on the blocking
    // pool is asked to stop through its token and is waited for. Callable
    // from any thread.
    void abort() {
        if (st_) detail::abort_core(st_);
    }
    bool is_finished() const { return st_ && detail::finished_core(st_); }
    bool valid() const { return st_ != nullptr; }

    // Waits for the end: the task's value, or an error when it failed or was
    // aborted ("task '<name>' was aborted").
    Task<Result<T>> join() {
        auto st = st_;
        if (!st) co_return fail("task handle is empty");
        co_await detail::join_core(st);
        if (st->failure) co_return std::unexpected(*st->failure);
        if constexpr (std::is_void_v<T>) {
            co_return Result<T>{};
        } else {
            co_return std::move(*st->value);
        }
    }

private:
    template <typename U>
    friend TaskHandle<U> spawn_task(const Executor& ex, std::string name, Task<U> body);
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` as a task owned by the returned handle (or a TaskGroup built
// on it). An exception that leaves the task is logged as "task '<name>'
// failed: <what>" and ends only that task, never the process (unlike a bare
// asio::detached). Dropping the handle leaves the task running.
template <typename T>
TaskHandle<T> spawn_task(const Executor& ex, std::string name, Task<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>(std::move(name));
    detail::spawn_core(ex, st, detail::store_result<T>(std::move(body), st));
    return TaskHandle<T>(st);
}

}  // namespace parlox::runtime
