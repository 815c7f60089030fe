#include "runtime/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "log/log.hpp"

namespace parlox::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "parloxd::runtime";

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_abort(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

namespace detail {

struct TaskCore::Control {
    explicit Control(Executor e) : ex(std::move(e)) {}
    Executor ex;
    asio::cancellation_signal signal;  // touched on the loop only
};

TaskCore::TaskCore(std::string n) : name(std::move(n)) {}
TaskCore::~TaskCore() = default;

namespace {

// co_spawn runs a task inline up to its first suspension when the spawner is
// on the loop; a task starts only after its spawner moved on.
Task<void> guarded(std::shared_ptr<TaskCore> core, Task<void> body) {
    co_await asio::defer(asio::use_awaitable);
    // An abort that came before the task's first step.
    if (core->abort_requested.load()) throw boost::system::system_error(asio::error::operation_aborted);
    co_await std::move(body);
}

}  // namespace

void spawn_core(const Executor& ex, const std::shared_ptr<TaskCore>& core, Task<void> body) {
    core->control = std::make_unique<TaskCore::Control>(ex);
    auto& control = *core->control;
    asio::co_spawn(control.ex, guarded(core, std::move(body)),
                   asio::bind_cancellation_slot(control.signal.slot(), [core](std::exception_ptr e) {
                       core->control->signal.slot().clear();
                       std::optional<Error> failure;
                       if (e && core->abort_requested.load() && is_abort(e)) {
                           failure = Error("task '" + core->name + "' was aborted");
                       } else if (e) {
                           const std::string what = describe(e);
                           log::error(kTarget, "task '{}' failed: {}", core->name, what);
                           failure = Error("task '" + core->name + "' failed: " + what);
                       }
                       {
                           std::lock_guard lk(core->queue.mutex());
                           core->failure = std::move(failure);
                           core->done = true;
                           core->queue.wake_all_locked();
                       }
                       if (core->on_end) std::exchange(core->on_end, nullptr)();
                   }));
}

void abort_core(const std::shared_ptr<TaskCore>& core) {
    if (core->abort_requested.exchange(true)) return;
    asio::dispatch(core->control->ex, [core] {
        {
            std::lock_guard lk(core->queue.mutex());
            if (core->done) return;
        }
        core->control->signal.emit(asio::cancellation_type::terminal);
    });
}

Task<void> join_core(std::shared_ptr<TaskCore> core) {
    co_await core->queue.wait([&] { return core->done; });
}

bool finished_core(const std::shared_ptr<TaskCore>& core) {
    std::lock_guard lk(core->queue.mutex());
    return core->done;
}

}  // namespace detail
}  // namespace parlox::runtime
