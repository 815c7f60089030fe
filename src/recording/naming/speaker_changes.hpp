#pragma once

// Whether the speakers' names changed between two versions of a record: a
// summary made before a rename says the old names.

#include <string>
#include <utility>
#include <vector>

#include "recording/record.hpp"

namespace parlox::recording {

// (id, name) of each speaker, in the record's order.
std::vector<std::pair<std::string, std::string>> speaker_id_names(const RecordingMeta& meta);

// The (id, name) lists differ in length or in any pair.
bool speaker_names_changed(const RecordingMeta& before, const RecordingMeta& after);

}  // namespace parlox::recording
