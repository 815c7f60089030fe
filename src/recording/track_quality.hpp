#pragma once

// The quality record of a track: built from what the quality meter measured,
// and the warnings added to it later (the echo path, a silent system track).

#include <span>
#include <string>

#include "audio/quality.hpp"
#include "recording/record.hpp"

namespace parlox::recording {

// Levels to one decimal and shares to four (halves away from zero), the
// detector's name, and for a microphone track the labels of the findings that
// are warnings; a system track gets none here.
TrackQuality build_track_quality(TrackChannel kind, const audio::TrackMeasures& measures);

// Adds the warning's label at the end unless it is there already.
void push_track_warning(TrackQuality& quality, audio::QualityWarning warning);

// Appends each label not yet present, in order; those present keep their place.
void merge_track_warnings(TrackQuality& quality, std::span<const std::string> labels);

// The echo path to one decimal; "strong-echo" then stands last when the level
// (before rounding) is above the strong-echo threshold, and nowhere otherwise.
void set_echo_path_level(TrackQuality& quality, float level_db);

}  // namespace parlox::recording
