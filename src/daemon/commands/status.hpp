#pragma once

#include <string>
#include <vector>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon::commands {

// Every field but `busy` and `agent_turn`, which it sets to false.
ipc::DaemonInfo build_daemon_info(ActivityState activity, const DaemonContext& ctx);

// `status`: waits for the state lock and answers `ok` with the activity.
runtime::Task<ipc::Response> status_reply(StateLock& state);

// `info`: never waits. A held state lock makes it fall back on the published
// activity and answer `busy` true.
ipc::Response info_reply(StateLock& state, const DaemonContext& ctx);

}  // namespace parlox::daemon::commands
