#pragma once

#include <filesystem>
#include <memory>

#include "daemon/context.hpp"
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

// Waits for the first termination signal, shuts the daemon down in order,
// removes the socket file and ends the process with status 0. Never returns.
runtime::Task<void> signal_shutdown_task(std::unique_ptr<TerminationSignals> signals,
                                         std::filesystem::path socket_path, SharedContext ctx);

// Flushes the standard streams and ends the process at once; threads may be
// running, so no destructors or exit handlers run.
[[noreturn]] void end_process(int status);

}  // namespace parlox::daemon
