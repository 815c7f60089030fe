/*
 * Runs a task body as the root of a chain and publishes how it ended through its TaskCore. The end
 * callback turns an exception into an Error, sets done under the queue's mutex and wakes the
 * joiners, which then read the result. An abort sets a flag on the calling thread and cancels the
 * chain on the loop.
 */
#include "runtime/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "log/log.hpp"
#include "runtime/chain.hpp"

namespace parlox::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kSpawnLog = "parloxd::runtime";

}  // namespace

std::string exception_what(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// `e` must not be null, since rethrowing a null exception_ptr is undefined.
bool is_abort(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace detail {

struct TaskCore::Control {
    explicit Control(Executor e) : ex(e) {}
    Executor ex;
    // Weak because the chain's end callback holds the core; a strong pointer could keep both
    // alive.
    std::weak_ptr<Chain> chain;  // touched on the loop only
};

TaskCore::TaskCore(std::string n) : name(std::move(n)) {}
TaskCore::~TaskCore() = default;

namespace {

// An abort that came before the task's first step ends it there.
Task<void> guarded(std::shared_ptr<TaskCore> core, Task<void> body) {
    if (core->abort_requested.load()) throw_aborted();
    co_await std::move(body);
}

}  // namespace

void spawn_core(const Executor& ex, const std::shared_ptr<TaskCore>& core, Task<void> body, Start start) {
    core->control = std::make_unique<TaskCore::Control>(ex);
    auto chain = make_chain(ex, guarded(core, std::move(body)), [core](std::exception_ptr e) {
        std::optional<Error> failure;
        // Both tests are needed: operation_aborted without a request, or another exception after
        // one, is logged as a failure.
        if (e && core->abort_requested.load() && is_abort(e)) {
            failure = Error("task '" + core->name + "' was aborted");
        } else if (e) {
            const std::string what = exception_what(e);
            log::error(kSpawnLog, "task '{}' failed: {}", core->name, what);
            failure = Error("task '" + core->name + "' failed: " + what);
        }
        {
            std::lock_guard lk(core->queue.mutex());
            core->failure = std::move(failure);
            core->done = true;
            core->queue.wake_all_locked();
        }
        // Called outside the lock and emptied first, so it runs once.
        if (core->on_end) std::exchange(core->on_end, nullptr)();
    });
    // Set before the start: with Start::Now the body may run, and be aborted, inside this call.
    core->control->chain = chain;
    if (start == Start::Now) {
        run_root_now(*chain);
    } else {
        post_root(*chain);
    }
}

void abort_core(const std::shared_ptr<TaskCore>& core) {
    if (core->abort_requested.exchange(true)) return;
    core->control->ex.dispatch([core] {
        {
            std::lock_guard lk(core->queue.mutex());
            if (core->done) return;
        }
        if (auto chain = core->control->chain.lock()) chain->cancel();
    });
}

Task<void> join_core(std::shared_ptr<TaskCore> core) {
    // done is never set back to false, so one wait is enough.
    co_await core->queue.wait([&] { return core->done; });
}

bool finished_core(const std::shared_ptr<TaskCore>& core) {
    std::lock_guard lk(core->queue.mutex());
    return core->done;
}

}  // namespace detail
}  // namespace parlox::runtime
