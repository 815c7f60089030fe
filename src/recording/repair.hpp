#pragma once

// A recording made ready for another transcription: its track files mended
// where a writer died before finishing them, their lengths and the end time
// taken from the files, the record set `processing`. A retry also resets the
// attempt count and the network wait and stores the options it gives.
// Blocking.

#include <filesystem>
#include <optional>

#include "ipc/command.hpp"
#include "recording/record.hpp"
#include "util/error.hpp"

namespace parlox::recording {

Result<RecordingMeta> repair_recording(const std::filesystem::path& folder,
                                       const std::optional<ipc::RecordingOptions>& options);

}  // namespace parlox::recording
