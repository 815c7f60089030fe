#pragma once

// The `recording` command of the control socket, the hotkeys and the tray:
// every action's checks and work, answered with the recorder's status or an
// error.

#include <filesystem>
#include <string>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "recording/store.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

runtime::Task<ipc::Response> handle_recording_command(SharedState state, SharedContext ctx, ipc::cmd::Recording command);

// The recording `id` names ("last", a prefix or a full id) with its record.
// `exact`: only a record whose id is the trimmed text. Blocks.
Result<recording::StoredRecording<recording::RecordingMeta>> load_recording(const config::Config& config,
                                                                            const EnvLookup& env,
                                                                            const std::string& id, bool exact);

// The registry's status under its lock: idle while no recorder exists.
ipc::RecordingStatus locked_recording_status(const DaemonContext& ctx);

}  // namespace parlox::daemon
