/*
 * Rebuilds speaker_names from scratch: entries without an anchor stay under their key, while
 * anchored ones compete for the voices of this run by distance in time. The pairs are sorted and
 * taken greedily, so a voice gets at most one anchored name and a name at most one voice. The new
 * map replaces the old one only at the end, which lets two names swap ids without one overwriting
 * the other.
 */
#include "recording/naming/reanchor.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recording/naming/rules.hpp"
#include "util/quoted.hpp"

namespace parlox::recording {

namespace {

struct Voice {
    std::string id;
    VoiceAnchor anchor;
};

// One possible pair; entry and voice are indexes into the anchored and voices lists.
struct Candidate {
    std::uint64_t distance;
    std::size_t entry;
    std::size_t voice;
};

char voice_kind(TrackChannel channel) { return channel == TrackChannel::System ? 'S' : 'M'; }

}  // namespace

void reanchor_user_names(RecordingMeta& meta) {
    std::map<std::string, SpeakerNameEntry> names;
    std::vector<std::pair<std::string, SpeakerNameEntry>> anchored;  // in key order
    for (auto& [key, entry] : meta.speaker_names) {
        if (entry.anchor) {
            anchored.emplace_back(key, entry);
        } else {
            names.emplace(key, entry);
        }
    }
    std::vector<Voice> voices;
    for (const Speaker& s : meta.speakers) {
        // A voice already held by an entry without an anchor is left out, or a moved name would
        // replace that entry.
        if (!is_voice(s.id) || names.contains(s.id)) continue;
        if (auto anchor = find_speaker_by_name(meta.segments, s.id)) voices.push_back({s.id, *anchor});
    }
    std::vector<Candidate> candidates;
    for (std::size_t e = 0; e < anchored.size(); ++e) {
        const VoiceAnchor& want = *anchored[e].second.anchor;
        for (std::size_t v = 0; v < voices.size(); ++v) {
            const VoiceAnchor& at = voices[v].anchor;
            if (at.channel != want.channel) continue;
            const std::uint64_t distance = at.first_ms > want.first_ms ? at.first_ms - want.first_ms
                                                                        : want.first_ms - at.first_ms;
            // With an anchor at 12000 ms, a voice starting at 12400 is a candidate (distance 400)
            // and one starting at 13001 is not.
            if (distance <= kAnchorReachMs) candidates.push_back({distance, e, v});
        }
    }
    // Equal distances fall back to entry and voice order, so the same record always gives the same
    // pairs.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.distance, a.entry, a.voice) < std::tie(b.distance, b.entry, b.voice);
    });
    std::vector<std::optional<std::size_t>> match(anchored.size());
    std::vector<bool> voice_taken(voices.size(), false);
    for (const Candidate& c : candidates) {
        if (match[c.entry] || voice_taken[c.voice]) continue;
        match[c.entry] = c.voice;
        voice_taken[c.voice] = true;
    }
    for (std::size_t e = 0; e < anchored.size(); ++e) {
        auto& [key, entry] = anchored[e];
        if (match[e]) {
            // The entry keeps its old anchor, so later runs measure from the same point and small
            // shifts do not add up.
            names[voices[*match[e]].id] = entry;
            continue;
        }
        const char kind = voice_kind(entry.anchor->channel);
        const bool track_has_voices = std::any_of(meta.speakers.begin(), meta.speakers.end(), [kind](const Speaker& s) {
            return is_voice(s.id) && s.id.front() == kind;
        });
        if (track_has_voices) {
            meta.errors.push_back(std::string(kNameDroppedNote) + quoted_form(entry.name) + " (was " + key +
                                  ") matches no voice after the speakers were told apart again; name them again with "
                                  "parlox recording name");
        } else {
            // A second entry under the same key is dropped without a note.
            names.emplace(key, entry);
        }
    }
    meta.speaker_names = std::move(names);
}

}  // namespace parlox::recording
