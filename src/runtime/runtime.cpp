/*
 * Drives one io_context, either on a loop thread started in the constructor or on the thread that
 * is inside block_on, and lets callers wait for a task there. Executor hands functions to that
 * io_context. block_on_void starts the body as a chain whose end callback posts a handler that
 * fills a BlockOn; the caller waits on a condition variable or runs handlers itself until that is
 * finished. A loop that ends first is reported to the caller as an error.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/chain.hpp"

namespace parlox::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kStopped = "the runtime was stopped before the task ended";

// Guarded by Impl::mutex when the loop has its own thread; otherwise written and read on the one
// thread that drives it.
struct BlockOn {
    bool finished = false;
    std::exception_ptr failure;
};

}  // namespace

void Executor::post(std::move_only_function<void()> f) const { asio::post(loop_->io, std::move(f)); }
void Executor::dispatch(std::move_only_function<void()> f) const { asio::dispatch(loop_->io, std::move(f)); }
bool Executor::running_in_this_thread() const { return loop_ && loop_->io.get_executor().running_in_this_thread(); }

struct Runtime::Impl {
    explicit Impl(const Options& o)
        : blocking(o.blocking_threads, o.blocking_idle, o.blocking_per_processor),
          work(asio::make_work_guard(events.io)) {
        if (o.own_thread) {
            // Started in the body, not the initialiser list, since the thread uses mutex, ended
            // and loop_ended, which are declared after it.
            loop = std::thread([this] {
                drive(nullptr);
                std::lock_guard lk(mutex);
                loop_ended = true;
                ended.notify_all();
            });
        }
    }

    // Runs handlers until `until` has finished (without one: until the loop
    // is stopped). A handler that throws must not take the loop (and the
    // process) down.
    void drive(const BlockOn* until) {
        for (;;) {
            try {
                if (!until) {
                    io.run();
                    return;
                }
                while (!until->finished) {
                    // Zero means the io_context was stopped, as the work guard rules out running
                    // dry; finished stays false and block_on_void throws.
                    if (io.run_one() == 0) return;
                }
                return;
            } catch (const std::exception& e) {
                log::error("parloxd::runtime", "unexpected exception in the runtime: {}", e.what());
            } catch (...) {
                log::error("parloxd::runtime", "unexpected exception in the runtime");
            }
        }
    }

    // Declared first, so it outlives whatever the io_context's handlers hold.
    BlockingPool blocking;
    Executor::Loop events;
    asio::io_context& io = events.io;
    // Keeps run() and run_one() waiting while no handler is queued, rather than returning.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread loop;  // with own_thread only
    std::atomic<bool> driving{false};
    std::mutex mutex;
    std::condition_variable ended;  // a block_on task or the loop thread ended
    bool loop_ended = false;
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
    // Jobs are asked to stop before either join, so they can wind down while the loop thread is
    // being joined.
    impl_->blocking.request_stop();
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->loop.joinable()) impl_->loop.join();
    impl_->blocking.join();
}

Executor Runtime::executor() const { return Executor(&impl_->events); }
BlockingPool& Runtime::blocking() { return impl_->blocking; }
void Runtime::stop() { impl_->io.stop(); }

void Runtime::block_on_void(Task<void> body) {
    Impl& impl = *impl_;
    if (impl.io.get_executor().running_in_this_thread()) {
        throw std::logic_error("block_on was called on the runtime's loop thread: co_await the task instead");
    }
    // Shared with the handler, which can outlive this call when the loop stops before the body
    // ends.
    auto state = std::make_shared<BlockOn>();
    if (impl.loop.joinable()) {
        detail::start_chain(executor(), std::move(body), [&impl, state, ex = executor()](std::exception_ptr e) {
            // Queued behind what the body posted (tasks it spawned start first).
            ex.post([&impl, state, e] {
                std::lock_guard lk(impl.mutex);
                state->finished = true;
                state->failure = e;
                impl.ended.notify_all();
            });
        });
        std::unique_lock lk(impl.mutex);
        impl.ended.wait(lk, [&] { return state->finished || impl.loop_ended; });
    } else {
        // exchange answers the old value: the first caller gets false and goes on, a second one
        // meanwhile gets true and throws. Release clears the flag on the way out, also when drive
        // or start_chain throws.
        if (impl.driving.exchange(true)) {
            throw std::logic_error("block_on is already running the loop on another thread");
        }
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag = false; }
        } release{impl.driving};
        // Queued behind what the body posted: tasks it spawned take their
        // first step before the call returns.
        detail::start_chain(executor(), std::move(body), [state, ex = executor()](std::exception_ptr e) {
            ex.post([state, e] {
                state->finished = true;
                state->failure = e;
            });
        });
        impl.drive(state.get());
    }
    if (!state->finished) throw std::runtime_error(kStopped);
    if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace parlox::runtime
