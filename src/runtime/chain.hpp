#pragma once

// Inside the runtime (and runtime/asio.hpp): what a line of coroutines shares,
// and how an operation that suspends one gets it back.
//
// Ownership: a chain owns its root frame, and each frame owns the tasks it
// awaits, so the chain owns the whole stack. Whoever will resume a suspended
// chain (a pending timer, a parked waiter, a job on the pool, a posted start)
// holds it; when the last such holder goes without resuming it (the loop is
// torn down), the frames are destroyed and their locals with them.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

#include "runtime/task.hpp"

namespace parlox::runtime::detail {

struct Chain : std::enable_shared_from_this<Chain> {
    explicit Chain(Executor e) : ex(e) {}
    ~Chain() {
        if (root) root.destroy();
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // On the loop: asks the pending operation to end with operation_aborted;
    // every later operation of the chain ends so at once.
    void cancel() {
        cancelled = true;
        if (on_cancel) std::exchange(on_cancel, nullptr)();
    }

    const Executor ex;
    std::coroutine_handle<> root;
    bool cancelled = false;                     // loop only
    std::move_only_function<void()> on_cancel;  // the pending operation's; loop only
    // Called on the loop when the root ends: with its exception, if any.
    std::move_only_function<void(std::exception_ptr)> on_end;
};

// Makes `body` the root of a new chain on `ex`, not started yet.
std::shared_ptr<Chain> make_chain(const Executor& ex, Task<void> body,
                                  std::move_only_function<void(std::exception_ptr)> on_end);
// Runs the root of a chain made by make_chain up to its first suspension,
// here and now: on the loop only.
void run_root_now(Chain& chain);
// Starts the root of a chain made by make_chain on the loop, after this call.
void post_root(Chain& chain);
// Starts `body` as the root of a new chain on `ex` (posted: never inside
// this call) and returns the chain, to cancel it through a weak_ptr.
std::shared_ptr<Chain> start_chain(const Executor& ex, Task<void> body,
                                   std::move_only_function<void(std::exception_ptr)> on_end);

// The way back to a suspended coroutine: resumes it on the loop, holding its
// chain until the coroutine suspends again or ends.
class Resumption {
public:
    Resumption() = default;
    Resumption(Chain& chain, std::coroutine_handle<> h) : chain_(chain.shared_from_this()), h_(h) {}

    // On the loop.
    void resume() {
        auto chain = std::move(chain_);
        chain->on_cancel = nullptr;
        std::exchange(h_, {}).resume();
    }
    // From anywhere: resumes through the loop.
    void post() {
        const Executor ex = chain_->ex;
        ex.post([r = std::move(*this)]() mutable { r.resume(); });
    }
    Executor executor() const { return chain_->ex; }
    explicit operator bool() const { return static_cast<bool>(chain_); }

private:
    std::shared_ptr<Chain> chain_;
    std::coroutine_handle<> h_;
};

// An operation that suspends a coroutine: `Derived::start(Chain&, Resumption)`
// begins it (false: it finished at once, do not suspend). A chain already
// cancelled does not start it: await_resume then throws the abort.
template <typename Derived>
struct Suspension {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        Chain& chain = *h.promise().chain;
        if (chain.cancelled) {
            aborted = true;
            return false;
        }
        return static_cast<Derived*>(this)->start(chain, Resumption(chain, h));
    }
    void check() const {
        if (aborted) throw_aborted();
    }
    bool aborted = false;
};

}  // namespace parlox::runtime::detail
