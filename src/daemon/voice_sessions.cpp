/*
 * Ends the session tasks within the shutdown's deadline.
 */
#include "daemon/voice_sessions.hpp"

namespace parlox::daemon {

runtime::Task<void> VoiceSessions::stop(runtime::Deadline deadline) {
    // Closed before the abort, so no later task escapes it.
    tasks_.close();
    tasks_.abort_all();
    auto joining = tasks_.join(deadline);
    (void)co_await std::move(joining);
}

}  // namespace parlox::daemon
