/*
 * Turns the labelled segments of the two tracks into a list of speakers and replaces the segments'
 * labels with speaker ids. build_speakers runs track_speakers on the microphone and then on the
 * system track, and numbers the voices left without a name across both. Within a track, segments
 * are visited through a sorted list of indexes, so the caller's vector keeps its own order. Labels
 * are collected, measured and given ids before the segments are rewritten, because the rewriting
 * still looks voices up by their old label.
 */
#include "recording/speakers/track_speakers.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <optional>
#include <utility>

namespace parlox::recording {

namespace {

using transcription::Segment;

constexpr std::uint64_t kMinorMs = 5000;
constexpr std::uint64_t kMinorPercent = 2;

// A segment whose end lies before its start counts as 0 instead of wrapping to a huge unsigned
// number.
std::uint64_t duration(const Segment& s) { return s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0; }

struct TrackSettings {
    std::string default_id;
    std::string default_source;
    std::string name;
    std::string prefix;
    std::string catch_all_id;
    std::string catch_all_name;
    bool present = false;
    bool covered = false;
};

TrackSettings settings_for(TrackChannel track, const SpeakerContext& c) {
    if (track == TrackChannel::Mic) return {"me", "self", c.user_name, "M", "mic", "Mic", c.has_mic, c.mic_covered};
    return {"others", "channel", c.others_label, "S", "others", c.others_label, c.has_system, c.system_covered};
}

struct Voice {
    std::string label;
    std::uint64_t first_ms = 0;
    std::uint64_t talk_ms = 0;
    bool minor = false;
    std::string id;
};

// Cannot equal an index into `voices`, so comparisons such as `main == i` simply fail when no
// voice stands out.
constexpr std::size_t kNoMain = SIZE_MAX;

// The labels in order of first speech, each with its talk time; minor when
// below 5 s and below 2 % of the track's speech.
std::vector<Voice> voice_speakers(const std::vector<Segment>& segments, const std::vector<std::size_t>& order,
                                  std::uint64_t total) {
    std::vector<Voice> voices;
    for (std::size_t i : order) {
        const Segment& s = segments[i];
        if (!s.speaker) continue;
        auto it = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.label == *s.speaker; });
        if (it == voices.end()) voices.push_back({*s.speaker, s.start_ms, duration(s)});
        else it->talk_ms += duration(s);
    }
    // Both limits must hold, and the percentage is compared by multiplying to stay in integers.
    // With 4,000 ms of talk, 400,000 is below 300,000 * 2 in a 300 s track, so the voice is minor;
    // in a 100 s track 400,000 is not below 200,000 and it stays a full voice.
    for (Voice& v : voices) v.minor = v.talk_ms < kMinorMs && v.talk_ms * 100 < total * kMinorPercent;
    return voices;
}

// The one voice that is not minor, when there is exactly one.
std::size_t main_voice(const std::vector<Voice>& voices) {
    std::size_t main = kNoMain;
    std::size_t not_minor = 0;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (voices[i].minor) continue;
        ++not_minor;
        main = i;
    }
    return not_minor == 1 ? main : kNoMain;
}

// The mic's main voice is "me"; every other voice takes the next number.
void assign_voice_ids(std::vector<Voice>& voices, std::size_t main, TrackChannel track, const TrackSettings& set) {
    // Counts only the voices that take a number, so the main one leaves no gap: a microphone with
    // a main voice and two more gives "me", "M1", "M2". On the system track the main voice is
    // numbered like the rest.
    std::size_t counter = 0;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (track == TrackChannel::Mic && main == i) voices[i].id = set.default_id;
        else voices[i].id = set.prefix + std::to_string(++counter);
    }
}

}  // namespace

Speaker new_speaker(std::string id, std::string name, std::string source, std::uint64_t talk_ms, TrackChannel channel) {
    Speaker s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.source = std::move(source);
    s.talk_ms = talk_ms;
    s.channel = channel;
    return s;
}

std::vector<TrackSpeaker> track_speakers(std::vector<Segment>& segments, TrackChannel track,
                                         const SpeakerContext& context) {
    const TrackSettings set = settings_for(track, context);
    std::uint64_t total = 0;
    for (const Segment& s : segments) total += duration(s);
    std::vector<std::size_t> order(segments.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal start times keep the order of the input, so the numbering of voices is the same on
    // each run.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return segments[a].start_ms < segments[b].start_ms; });

    // Without separated voices the whole track is one speaker and labels already there are
    // overwritten. That happens even for a track that is not present, which then adds no speaker;
    // a present track without segments still gives one with 0 ms of talk.
    if (!set.covered) {
        for (Segment& s : segments) s.speaker = set.default_id;
        if (!set.present) return {};
        const std::uint64_t first = order.empty() ? 0 : segments[order.front()].start_ms;
        return {{new_speaker(set.default_id, set.name, set.default_source, total, track), first}};
    }
    if (segments.empty()) return {};

    std::vector<Voice> voices = voice_speakers(segments, order, total);
    const std::size_t main = main_voice(voices);
    const bool has_main = main != kNoMain;
    assign_voice_ids(voices, main, track, set);

    std::uint64_t unlabelled = 0;
    std::optional<std::uint64_t> unlabelled_start;
    for (std::size_t i : order) {
        Segment& s = segments[i];
        if (s.speaker) {
            // The segment still has its old label here. Each index occurs once in `order`, so an
            // id already written is not looked up as a label.
            auto it = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.label == *s.speaker; });
            assert(it != voices.end());
            s.speaker = it->id;
            continue;
        }
        unlabelled += duration(s);
        if (!unlabelled_start) unlabelled_start = s.start_ms;
        // Speech without a label goes to the main voice when there is one, and otherwise to a
        // catch-all speaker made further down.
        s.speaker = has_main ? voices[main].id : set.catch_all_id;
    }

    std::vector<TrackSpeaker> out;
    out.reserve(voices.size() + 1);
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const Voice& v = voices[i];
        if (main == i) {
            out.push_back({new_speaker(v.id, set.name, set.default_source, v.talk_ms + unlabelled, track), v.first_ms});
        } else {
            Speaker sp = new_speaker(v.id, "", "none", v.talk_ms, track);
            sp.minor = v.minor;
            out.push_back({std::move(sp), v.first_ms});
        }
    }
    // The voices are already in order of first speech. Only the catch-all, appended last, can be
    // out of place, so the sort is needed in this case alone.
    if (!has_main && unlabelled_start) {
        out.push_back({new_speaker(set.catch_all_id, set.catch_all_name, "channel", unlabelled, track),
                       *unlabelled_start});
        std::stable_sort(out.begin(), out.end(),
                         [](const TrackSpeaker& a, const TrackSpeaker& b) { return a.first_ms < b.first_ms; });
    }
    return out;
}

std::vector<Speaker> build_speakers(std::vector<Segment>& mic, std::vector<Segment>& system,
                                    const SpeakerContext& context) {
    std::vector<TrackSpeaker> all = track_speakers(mic, TrackChannel::Mic, context);
    std::vector<TrackSpeaker> others = track_speakers(system, TrackChannel::System, context);
    std::move(others.begin(), others.end(), std::back_inserter(all));
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].speaker.source == "none") unnamed.push_back(i);
    }
    // Numbers follow first speech over both tracks while the output keeps the microphone's
    // speakers in front. If M1 starts at 12 s and S1 at 3 s, S1 becomes "Speaker 1" and M1
    // "Speaker 2". On equal starts the microphone's voice comes first.
    std::stable_sort(unnamed.begin(), unnamed.end(),
                     [&](std::size_t a, std::size_t b) { return all[a].first_ms < all[b].first_ms; });
    for (std::size_t n = 0; n < unnamed.size(); ++n) all[unnamed[n]].speaker.name = "Speaker " + std::to_string(n + 1);
    std::vector<Speaker> out;
    out.reserve(all.size());
    for (TrackSpeaker& t : all) out.push_back(std::move(t.speaker));
    return out;
}

}  // namespace parlox::recording
