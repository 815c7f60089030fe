#pragma once

// The one-line question asked before a recording is deleted for good, the
// same from the command line and from the Recordings screen.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record.hpp"

namespace parlox::recording {

// "45s", "2m", "1h 05m"; negative seconds count as 0.
std::string short_duration(std::int64_t seconds);

// "Delete "Weekly sync" (12m): audio, transcript and summary. This cannot be
// undone."; with nothing of the three, the list is "its folder".
std::string delete_confirm_text(const std::optional<std::string>& title, std::string_view id,
                                const std::optional<std::string>& duration, bool audio, bool transcript, bool summary);

// The audio is there: not deleted by retention, and one of the tracks' files
// exists. Tracks are looked up only through track_path, so a hand-edited
// `file` never points outside the folder. Blocks.
bool audio_present(const std::filesystem::path& folder, const std::vector<TrackMeta>& tracks, bool audio_deleted);
// `<id>.md` exists, where the id names the folder. Blocks.
bool transcript_present(const std::filesystem::path& folder, std::string_view id);

// delete_confirm_text for a stored record. Blocks.
std::string delete_question(const std::filesystem::path& folder, const RecordingMeta& meta);

}  // namespace parlox::recording
