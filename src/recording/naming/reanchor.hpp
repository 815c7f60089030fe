#pragma once

// Keeping the user's names with their voices when the voices are told apart
// again: a voice's id only holds for one run of speaker separation.

#include <cstdint>
#include <string_view>

#include "recording/record.hpp"

namespace parlox::recording {

// How far a voice's first speech may lie from the anchor of a name.
inline constexpr std::uint64_t kAnchorReachMs = 1000;

inline constexpr std::string_view kNameDroppedNote = "a speaker name you gave was dropped: ";

// Moves each anchored entry of `speaker_names` to the voice on its track
// whose first speech is nearest (within the reach), closest pairs first.
// A name that finds no voice, while its track has voices, is dropped with a
// note in `errors`; on a track with none it stays under its key.
void reanchor_user_names(RecordingMeta& meta);

}  // namespace parlox::recording
