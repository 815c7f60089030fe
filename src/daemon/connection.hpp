#pragma once

#include <chrono>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/task.hpp"
#include "util/unique_fd.hpp"

namespace parlox::daemon {

// Each of reading the request and writing the reply has this limit; the
// dispatcher's own wait has none.
inline constexpr std::chrono::seconds kConnectionIoLimit{30};

struct ConnectionOptions {
    std::chrono::steady_clock::duration io_limit = kConnectionIoLimit;
};

// Serves one accepted client: checks its uid, reads one request, dispatches
// it, publishes the activity when the command may have changed it, writes one
// reply and closes. Failures are logged as "connection error: ..." and end the
// connection without a reply.
runtime::Task<void> handle_client(UniqueFd socket, SharedState state, SharedContext ctx,
                                  ConnectionOptions options = {});

}  // namespace parlox::daemon
