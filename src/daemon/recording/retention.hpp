#pragma once

// Deleting the audio of finished recordings once they are older than
// `[recording] audio_retention_days`; the record and the transcript stay.
// Runs after every processing job (and at start with recovery).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "daemon/recording/registry.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

struct DaemonContext;

// The folders whose `audio/` and `.cache/` went, in the order handled. Each
// deletion holds the recording's rewrite claim. Blocking.
std::vector<std::filesystem::path> sweep_audio(const std::filesystem::path& root, std::int64_t retention_days,
                                               std::chrono::system_clock::time_point now, RecordingBook& book);

// One sweep with the daemon's settings, on the blocking pool; each deletion
// is logged.
runtime::Task<void> audio_retention_sweep(const DaemonContext& ctx);

}  // namespace parlox::daemon
