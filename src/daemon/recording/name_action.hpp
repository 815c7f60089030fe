#pragma once

// The `name` action of the `recording` command: one speaker of a transcribed
// recording gets the name the user gives (or loses it).

#include <string>

#include "daemon/context.hpp"
#include "ipc/command.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// `options` as apply_recording_options checked them.
runtime::Task<Status> name_stored_speaker(SharedContext ctx, std::string query, ipc::RecordingOptions options);

}  // namespace parlox::daemon
