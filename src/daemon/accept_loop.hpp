#pragma once

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "util/unique_fd.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// Takes every new client of the listener and gives it a task of its own.
// Returns only when accepting fails for good, with the operating-system error.
runtime::Task<Status> accept_loop(UniqueFd listener, SharedState state, SharedContext ctx);

}  // namespace parlox::daemon
