#pragma once

// The coroutine type of the daemon and its loop handle. Nothing here names
// Boost.Asio: the loop, its timers and sockets live in .cpp files, and only
// the files that drive Asio themselves include runtime/asio.hpp.

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/frame_cache.hpp"

namespace parlox::runtime {

// Where tasks run: the loop of one Runtime. A plain handle, valid while the
// Runtime lives; copies name the same loop.
class Executor {
public:
    struct Loop;  // the Runtime's (runtime.cpp)

    Executor() = default;
    explicit Executor(Loop* loop) : loop_(loop) {}

    // Runs `f` on the loop later, never inside this call. From any thread.
    void post(std::move_only_function<void()> f) const;
    // Runs `f` at once when called on the loop, else like post.
    void dispatch(std::move_only_function<void()> f) const;
    bool running_in_this_thread() const;

    Loop* loop() const { return loop_; }
    explicit operator bool() const { return loop_ != nullptr; }
    friend bool operator==(const Executor&, const Executor&) = default;

private:
    Loop* loop_ = nullptr;
};

template <typename T = void>
class Task;

namespace detail {

// One line of execution: a spawned task, a block_on body, one side of a
// race. Its coroutines share its executor and its cancellation (chain.hpp).
struct Chain;
Executor executor_of(const Chain& chain);
// The root coroutine of `chain` has ended, with `error` when it threw.
void root_ended(Chain& chain, std::exception_ptr error) noexcept;
// The abort of a cancelled operation, as Asio reports it: thrown, or made
// without a throw.
[[noreturn]] void throw_aborted();
std::exception_ptr aborted_error();

struct PromiseBase {
    static void* operator new(std::size_t size) { return allocate_frame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

    Chain* chain = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    // Ended by a cancelled wait that threw nothing (the timer's); its awaiter
    // sees the abort as if thrown here. Unwinding costs page-ins of the
    // exception tables, and a cancelled timer ends every race it loses.
    bool aborted = false;
    // While the awaiter's await_suspend runs this task on its own stack. An
    // end reached meanwhile clears it and returns there, and the awaiter goes
    // on without suspending: no depth is left behind, whatever the optimiser
    // does with symmetric transfer (GCC makes that a tail call only from -O2).
    bool starting = false;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
            if (p.starting) {
                p.starting = false;
                return std::noop_coroutine();
            }
            // Resumed from the loop later: the awaiter resumes on top of this
            // frame, one level for each task of the chain that ends here.
            if (p.continuation) return p.continuation;
            if (p.aborted && !p.error) p.error = aborted_error();
            root_ended(*p.chain, std::exchange(p.error, nullptr));
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    void return_value(T&& v) { value.emplace(std::move(v)); }
    void return_value(const T& v) { value.emplace(v); }
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && std::is_constructible_v<T, U &&>)
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

// A coroutine that runs on the loop. It starts when awaited (or spawned) and
// resumes its awaiter when it ends, with its value or its exception. Stack
// depth: a task that ends without suspending returns into its awaiter's
// await_suspend, so a loop over such tasks (a channel drained of queued
// values, lines already read, a free lock) runs at one depth however many
// rounds it makes, at every optimisation level (tests/runtime/stack_depth_test).
// A suspended chain that ends later costs one frame per level of the chain.
template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(h_); }
    // For the runtime: the frame, given up by this object.
    Handle release() noexcept { return std::exchange(h_, {}); }

    bool await_ready() const noexcept { return false; }
    // Runs the task here until it ends or suspends for real. Every way back
    // to a suspended frame goes through the loop (wait_queue.hpp), so nothing
    // resumes the awaiter before this returns.
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> awaiter) noexcept {
        auto& p = h_.promise();
        p.chain = awaiter.promise().chain;
        p.continuation = awaiter;
        p.starting = true;
        h_.resume();
        if (!p.starting) return false;  // ended already: go on, no deeper
        p.starting = false;
        return true;
    }
    T await_resume() {
        auto& p = h_.promise();
        if (p.error) std::rethrow_exception(p.error);
        if (p.aborted) detail::throw_aborted();
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }
    // For the runtime, once awaited: ended by a cancelled wait, nothing thrown.
    bool ended_aborted() const noexcept { return !h_.promise().error && h_.promise().aborted; }

private:
    // Nulled first: g++ 12 can run a co_await temporary's destructor twice.
    void reset() noexcept {
        if (h_) std::exchange(h_, {}).destroy();
    }
    Handle h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// Awaits `task` from one of the runtime's own frames: where the task ended
// by a cancelled wait, the awaiting frame is marked so too and the result is
// false, nothing thrown; that frame must then return at once. Exceptions
// pass as with a plain co_await.
template <typename T>
struct PassingAbort {
    Task<T>& task;
    PromiseBase* awaiting = nullptr;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        awaiting = &h.promise();
        return task.await_suspend(h);
    }
    bool await_resume() {
        if (task.ended_aborted()) {
            awaiting->aborted = true;
            return false;
        }
        if constexpr (std::is_void_v<T>) task.await_resume();
        return true;
    }
};

struct ThisExecutor {
    Executor ex;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        ex = executor_of(*h.promise().chain);
        return false;
    }
    Executor await_resume() const noexcept { return ex; }
};
}  // namespace detail

// `co_await this_executor()`: the executor the current task runs on.
inline detail::ThisExecutor this_executor() { return {}; }

}  // namespace parlox::runtime
