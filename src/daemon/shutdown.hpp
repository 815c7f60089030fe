#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox::daemon {

// The SIGTERM and SIGINT streams. While they exist, neither signal ends the
// process by itself; each delivery waits on its stream.
class TerminationSignals {
public:
    ~TerminationSignals();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// SIGTERM first, then SIGINT: "failed to install SIGTERM handler" or
// "failed to install SIGINT handler" with the OS error as cause.
Result<std::unique_ptr<TerminationSignals>> install_termination_handlers(const runtime::Executor& ex);

// Waits for the first termination signal, logs it and asks the daemon to end
// with status 0. `signals` must outlive the shutdown, so that a second signal
// is only queued.
runtime::Task<void> watch_termination(TerminationSignals& signals, runtime::Sender<DaemonExit> exit);

// What the shutdown has to stop and remove, filled in as the start-up goes
// on: the handlers are installed before anything else, so that a stop during
// the start-up (a display wait can last a minute) is orderly too.
class ShutdownPlan {
public:
    void set_context(SharedContext ctx) { ctx_ = std::move(ctx); }
    const SharedContext& context() const { return ctx_; }
    // The voice features' state: a dictation in progress is saved from it.
    void set_state(SharedState state) { state_ = std::move(state); }
    const SharedState& state() const { return state_; }
    // Binds through `bind` unless the shutdown has begun: only a socket this
    // daemon bound is ever removed, as during the start a file at the path
    // may still be another instance's.
    Result<UniqueFd> bind_socket(const std::filesystem::path& path,
                                 const std::function<Result<UniqueFd>(const std::filesystem::path&)>& bind);
    // Marks the shutdown as begun; the socket to remove, if one was bound.
    std::optional<std::filesystem::path> begin_shutdown();
    bool stopping() const { return shutting_down_; }

private:
    SharedContext ctx_;
    SharedState state_;
    std::optional<std::filesystem::path> socket_;
    bool shutting_down_ = false;
};

}  // namespace parlox::daemon
