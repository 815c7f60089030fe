#pragma once

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/spawn.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task_group.hpp"
#include "util/unique_fd.hpp"

namespace parlox::daemon {

// The control socket's server: the accept loop and one task per client.
class ControlServer final : public runtime::Subsystem {
public:
    // Takes the bound, listening socket.
    ControlServer(runtime::Executor ex, UniqueFd listener);
    ~ControlServer() override;

    std::string_view subsystem_name() const override { return "control socket"; }
    // Starts taking clients. When accepting fails for good, the daemon is
    // asked to end with the operating-system error.
    void start(SharedState state, SharedContext ctx);
    // Stops accepting, then ends the connections still served.
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    std::size_t connections() const { return connections_.size(); }

private:
    runtime::Task<void> accept_loop(SharedState state, SharedContext ctx);

    runtime::Executor ex_;
    UniqueFd listener_;
    runtime::TaskGroup connections_;
    runtime::TaskHandle<void> loop_;
};

}  // namespace parlox::daemon
