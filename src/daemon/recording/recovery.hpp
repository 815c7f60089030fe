#pragma once

// Recovery at start: recordings a crash or a shutdown left `recording` or
// `processing` are repaired and queued again (or failed after three cut-off
// attempts), then the network wait's forced pass and one retention sweep run.
// One task, once per daemon start.

#include <filesystem>
#include <optional>

#include "daemon/context.hpp"
#include "recording/record.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// None when the record is no longer `recording` or `processing`; else the
// repaired and saved record. Blocking.
Result<std::optional<recording::RecordingMeta>> repair_if_interrupted(const std::filesystem::path& folder);

// Every failure is logged and the next recording follows.
runtime::Task<void> recover_recordings(SharedContext ctx);

}  // namespace parlox::daemon
