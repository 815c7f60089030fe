#pragma once

// A record the stop could not write, most often because the disk is full:
// the recording is finished in memory (its tracks are closed, their headers
// mended where the disk allowed), its job is reserved, and the record is
// written again every few seconds until it goes through, when the job goes
// to the worker. A stop never leaves a recording `recording` for good: past
// the limit the reservation goes and the user is told to retry, and the
// recovery at the next start mends the record on disk either way.

#include <chrono>
#include <filesystem>
#include <optional>

#include "daemon/context.hpp"
#include "daemon/recording/registry.hpp"
#include "recording/record.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

inline constexpr std::chrono::seconds kRecordRewriteInterval{5};
inline constexpr std::chrono::minutes kRecordRewriteLimit{30};

struct UnwrittenRecord {
    std::filesystem::path dir;
    recording::RecordingMeta meta;
    std::optional<ProcessingJob> job;  // none: a record that is not to be transcribed
};

// Reserves the job, starts writing the record again in the recorder's tasks
// and tells the user the next step. The result is the stop's error, which
// starts with the words of a stop that was not transcribed.
Error keep_unwritten_record(const SharedContext& ctx, UnwrittenRecord record, const Error& write_error);

}  // namespace parlox::daemon
