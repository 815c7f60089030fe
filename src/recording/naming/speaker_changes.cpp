/*
 * Compares the lists in order, so an added, removed or moved speaker counts as a change too, while
 * a new source or evidence alone does not.
 */
#include "recording/naming/speaker_changes.hpp"

namespace parlox::recording {

std::vector<std::pair<std::string, std::string>> speaker_id_names(const RecordingMeta& meta) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(meta.speakers.size());
    for (const Speaker& s : meta.speakers) out.emplace_back(s.id, s.name);
    return out;
}

bool speaker_names_changed(const RecordingMeta& before, const RecordingMeta& after) {
    return speaker_id_names(before) != speaker_id_names(after);
}

}  // namespace parlox::recording
