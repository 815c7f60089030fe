#pragma once

// The one-line question asked before a recording is deleted for good.

#include <filesystem>
#include <string>

#include "recording/record.hpp"

namespace parlox::recording {

// "Delete "Weekly sync" (12m): audio, transcript and summary. This cannot be
// undone." Reads which track files and which transcript exist. Blocks.
std::string delete_question(const std::filesystem::path& folder, const RecordingMeta& meta);

}  // namespace parlox::recording
