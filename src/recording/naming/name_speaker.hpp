#pragma once

// `parlox recording name`: the user names one speaker of a stored recording.

#include <filesystem>
#include <string>
#include <string_view>

#include "recording/record.hpp"
#include "util/error.hpp"

namespace parlox::recording {

struct NamedSpeaker {
    std::string id;  // the speaker the reference meant
    RecordingMeta meta;  // as saved
};

// Gives the speaker `reference` points at the name (an empty one removes
// the user's name), names every speaker again without asking the model, marks
// a summary stale when names changed, and saves and renders the record.
// Blocking; writes nothing when the record, the reference or the name fails.
Result<NamedSpeaker> name_speaker(const std::filesystem::path& folder, std::string_view reference,
                                  std::string_view name, std::string_view user_name);

}  // namespace parlox::recording
