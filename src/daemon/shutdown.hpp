#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/context.hpp"
#include "util/unique_fd.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// The SIGTERM and SIGINT streams. Once they exist, neither signal ends the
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

// What the shutdown has to stop and remove, filled in as the start-up goes
// on: the handlers are installed before anything else, so that a stop during
// the start-up (a display wait can last a minute) is orderly too.
class ShutdownPlan {
public:
    void set_context(SharedContext ctx);
    // Binds through `bind` unless the shutdown has begun, atomically with
    // it: only a socket this daemon bound is ever removed, as during the
    // start a file at the path may still be another instance's.
    Result<UniqueFd> bind_socket(const std::filesystem::path& path,
                                 const std::function<Result<UniqueFd>(const std::filesystem::path&)>& bind);
    SharedContext context() const;
    // Marks the shutdown as begun; the socket to remove, if one was bound.
    std::optional<std::filesystem::path> begin_shutdown();
    bool stopping() const;

private:
    mutable std::mutex m_;
    SharedContext ctx_;
    std::optional<std::filesystem::path> socket_;
    bool shutting_down_ = false;
};

// Waits for the first termination signal, shuts the daemon down in order,
// removes the socket file and ends the process with status 0. Never returns.
runtime::Task<void> signal_shutdown_task(std::unique_ptr<TerminationSignals> signals,
                                         std::shared_ptr<ShutdownPlan> plan);

}  // namespace parlox::daemon
