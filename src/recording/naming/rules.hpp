#pragma once

// The names of a recording's speakers: the user's own names, the user as the
// maker of the recording, the participants, the language model's names with
// their evidence, the last participant left, the tracks' names and numbered
// placeholders, in that order of precedence.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record.hpp"

namespace parlox::recording {

inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceSelf = "self";
inline constexpr std::string_view kSourceWith = "with";
inline constexpr std::string_view kSourceLlm = "llm";
inline constexpr std::string_view kSourceLast = "last";
inline constexpr std::string_view kSourceChannel = "channel";
inline constexpr std::string_view kSourceNone = "none";

// The name of one speaker while naming runs.
struct NameDecision {
    std::string name;
    std::string source;
    std::optional<std::string> evidence;
    bool operator==(const NameDecision&) const = default;
};
// Parallel to the record's speakers; none: not named yet.
using NameDecisions = std::vector<std::optional<NameDecision>>;

// A name the language model gave, with the quote that backs it.
struct NameAnswer {
    std::string name;
    std::string evidence;
    bool operator==(const NameAnswer&) const = default;
};
// Keyed by speaker id.
using NameAnswers = std::map<std::string, NameAnswer>;

// "S" or "M" followed by one or more ASCII digits: a separated voice.
bool is_voice(std::string_view id);

// With A and B normalised: A is not empty and equals B, B's first word, or
// (at 3 characters or more) a prefix of that first word. Not symmetric.
bool speaker_names_match(std::string_view a, std::string_view b);

// Some decision by the user, "with", "last" or the model matches the name,
// either way round.
bool name_matches_known_speaker(std::string_view name, const NameDecisions& decisions);

// The participants, in list order, that are not the user.
std::vector<std::string> other_participants(std::span<const std::string> participants, std::string_view user_name);

// Those of `others` that no decision has named yet.
std::vector<std::string> unclaimed_participants(std::span<const std::string> others, const NameDecisions& decisions);

// The channel and start of the id's earliest segment: its voice's anchor.
std::optional<VoiceAnchor> find_speaker_by_name(std::span<const TranscriptSegment> segments, std::string_view id);

// Each speaker's earliest start, or the largest value when it never speaks.
std::vector<std::uint64_t> speaker_first_ms(std::span<const Speaker> speakers,
                                            std::span<const TranscriptSegment> segments);

// The decisions before the model: the tracks' fixed names, the user's names
// under the keys of `speaker_names` as they stand, and the one participant
// given to the one separated voice.
NameDecisions decide_speaker_names(const RecordingMeta& meta, std::string_view user_name);

// A whole naming pass: the user's names moved to this run's voices, the
// rules, the model's answers (checked again), the last participant, the
// others label and the placeholders; writes every speaker's name, source
// and evidence.
void apply_speaker_names(RecordingMeta& meta, std::string_view user_name, const NameAnswers* answers);

}  // namespace parlox::recording
