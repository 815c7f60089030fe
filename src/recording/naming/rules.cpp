/*
 * Decides the name of each speaker in layers, where a later layer fills only what earlier ones
 * left open. decide_speaker_names lays down the user's and the fixed names, apply_answers adds the
 * model's, and apply_speaker_names finishes with the last participant, the others label and
 * numbered placeholders. All layers share one NameDecisions list whose index matches
 * meta.speakers, so the speakers must not be reordered during a pass. The matching helpers decide
 * when two spellings mean the same person, which keeps one name from going to two voices.
 */
#include "recording/naming/rules.hpp"

#include <algorithm>
#include <limits>

#include "log/log.hpp"
#include "recording/name_rules.hpp"
#include "recording/naming/reanchor.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

constexpr const char* kNamingRulesLog = "parlox::recording::naming";

// Without a blank, find gives npos and substr returns the whole text, so a single word is its own
// first word.
std::string_view first_word(std::string_view normalized) { return normalized.substr(0, normalized.find(' ')); }

bool is_voice_of(const Speaker& s, char kind) { return is_voice(s.id) && s.id.front() == kind; }

// Open here means not minor; a voice that already has a name still counts.
std::size_t count_open(std::span<const Speaker> speakers, char kind) {
    return static_cast<std::size_t>(std::count_if(speakers.begin(), speakers.end(),
                                                  [kind](const Speaker& s) { return is_voice_of(s, kind) && !s.minor; }));
}

std::string others_label(const RecordingMeta& meta) { return meta.others_label ? *meta.others_label : "Others"; }

std::optional<NameDecision> initial_name_decision(const Speaker& s, const RecordingMeta& meta,
                                                  std::string_view user_name) {
    if (s.id == "me") return NameDecision{std::string(user_name), std::string(kSourceSelf), std::nullopt};
    if (s.id == "mic") return NameDecision{"Mic", std::string(kSourceChannel), std::nullopt};
    if (s.id == "others") return NameDecision{others_label(meta), std::string(kSourceChannel), std::nullopt};
    if (is_voice(s.id)) return std::nullopt;
    // A speaker with any other id keeps its stored name, source and evidence from pass to pass.
    return NameDecision{s.name, s.source, s.evidence};
}

void refuse(std::string_view name, std::string_view id, std::string_view reason) {
    log::info(kNamingRulesLog, "the LLM's name {} for {} is refused: {}", quoted_form(name), id, reason);
}

// Why a model's name cannot be this speaker's, or none with the name as it
// is kept (a participant's name as listed replaces a partial one).
std::optional<std::string> rule_answer_problem(const Speaker& speaker, const std::optional<NameDecision>& decision,
                                        std::string& name, std::span<const std::string> others,
                                        std::string_view user_name, const NameDecisions& decisions) {
    if (!is_voice(speaker.id) || speaker.minor || decision) return "not a voice left to name";
    // With a participant list the name must point at exactly one entry. For "Anna Berg" and "Ben
    // Holm", the answer "Anna" becomes "Anna Berg"; for "Anna Berg" and "Anna Holm" it is refused
    // as ambiguous. Without a list the name only has to pass validation.
    if (!others.empty()) {
        std::vector<std::string_view> matching;
        for (const std::string& p : others) {
            if (speaker_names_match(name, p)) matching.push_back(p);
        }
        if (matching.empty()) return "not a participant";
        if (matching.size() > 1) return "it names more than one participant";
        name = std::string(matching.front());
    } else {
        auto valid = validate_speaker_name(name);
        if (!valid) return valid.error();
        name = std::move(*valid);
    }
    const std::string normalized = normalize_speaker_name(name);
    const std::string user = normalize_speaker_name(user_name);
    // Sharing the user's first word is enough to refuse: with the user "Ann Berg", the answer "Ann
    // Lee" is turned down, though speaker_names_match alone would let it through.
    if (speaker_names_match(name, user_name) || first_word(normalized) == first_word(user)) return "the user's name";
    const bool taken = std::any_of(decisions.begin(), decisions.end(), [&](const std::optional<NameDecision>& d) {
        return d && speaker_names_equal(d->name, name);
    });
    // The looser match is used only with a participant list, where a partial name given by the
    // user may already stand for the listed person. Without a list, only an equal name counts as
    // taken.
    if (taken || (!others.empty() && name_matches_known_speaker(name, decisions))) return "another speaker has it";
    return std::nullopt;
}

// An answer that passed the rules on its own but may still clash with another one; index points
// into meta.speakers.
struct Kept {
    std::size_t index;
    std::string name;
    std::string evidence;
};

// Works in two rounds: each answer is first judged against the decisions as they stood before any
// answer, then names kept for several voices are dropped. Writing decisions in the first round
// would let the first voice win a name the model gave twice; this way both lose it.
void apply_answers(const RecordingMeta& meta, const NameAnswers& answers, std::span<const std::string> others,
                   std::string_view user_name, NameDecisions& decisions) {
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < meta.speakers.size(); ++i) {
        const Speaker& speaker = meta.speakers[i];
        auto answer = answers.find(speaker.id);
        if (answer == answers.end()) continue;
        std::string name = answer->second.name;
        if (auto reason = rule_answer_problem(speaker, decisions[i], name, others, user_name, decisions)) {
            refuse(name, speaker.id, *reason);
            continue;
        }
        kept.push_back({i, std::move(name), answer->second.evidence});
    }
    for (const Kept& k : kept) {
        const std::string normalized = normalize_speaker_name(k.name);
        const auto same = std::count_if(kept.begin(), kept.end(),
                                        [&](const Kept& o) { return normalize_speaker_name(o.name) == normalized; });
        if (same > 1) {
            refuse(k.name, meta.speakers[k.index].id, "it gave it to another speaker too");
            continue;
        }
        decisions[k.index] = NameDecision{k.name, std::string(kSourceLlm), k.evidence};
    }
}

}  // namespace

bool is_voice(std::string_view id) {
    if (id.size() < 2 || (id.front() != 'S' && id.front() != 'M')) return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The shorter form goes first: "john" matches "John Smith", but "John Smith" does not match
// "John". "Joh" matches as a prefix of three characters, "Jo" is too short.
bool speaker_names_match(std::string_view a, std::string_view b) {
    const std::string na = normalize_speaker_name(a);
    if (na.empty()) return false;
    const std::string nb = normalize_speaker_name(b);
    if (na == nb) return true;
    const std::string_view word = first_word(nb);
    if (na == word) return true;
    return utf8::char_count(na) >= 3 && word.starts_with(na);
}

bool name_matches_known_speaker(std::string_view name, const NameDecisions& decisions) {
    return std::any_of(decisions.begin(), decisions.end(), [&](const std::optional<NameDecision>& d) {
        if (!d) return false;
        // Names from the tracks and the user's own "self" name do not claim a participant.
        if (d->source != kSourceLlm && d->source != kSourceUser && d->source != kSourceWith && d->source != kSourceLast) {
            return false;
        }
        return speaker_names_match(name, d->name) || speaker_names_match(d->name, name);
    });
}

std::vector<std::string> other_participants(std::span<const std::string> participants, std::string_view user_name) {
    std::vector<std::string> out;
    for (const std::string& p : participants) {
        if (!speaker_names_match(p, user_name)) out.push_back(p);
    }
    return out;
}

std::vector<std::string> unclaimed_participants(std::span<const std::string> others, const NameDecisions& decisions) {
    std::vector<std::string> out;
    for (const std::string& p : others) {
        if (!name_matches_known_speaker(p, decisions)) out.push_back(p);
    }
    return out;
}

std::optional<VoiceAnchor> find_speaker_by_name(std::span<const TranscriptSegment> segments, std::string_view id) {
    std::optional<VoiceAnchor> found;
    for (const TranscriptSegment& s : segments) {
        if (s.speaker != id) continue;
        // Takes the minimum over all segments, so they need not be sorted by time; on equal starts
        // the earlier one in the list stays.
        if (!found || s.start_ms < found->first_ms) found = VoiceAnchor{s.channel, s.start_ms};
    }
    return found;
}

std::vector<std::uint64_t> speaker_first_ms(std::span<const Speaker> speakers,
                                            std::span<const TranscriptSegment> segments) {
    std::vector<std::uint64_t> out;
    out.reserve(speakers.size());
    for (const Speaker& s : speakers) {
        auto anchor = find_speaker_by_name(segments, s.id);
        out.push_back(anchor ? anchor->first_ms : std::numeric_limits<std::uint64_t>::max());
    }
    return out;
}

NameDecisions decide_speaker_names(const RecordingMeta& meta, std::string_view user_name) {
    NameDecisions decisions;
    decisions.reserve(meta.speakers.size());
    for (const Speaker& s : meta.speakers) {
        if (auto given = meta.speaker_names.find(s.id); given != meta.speaker_names.end()) {
            decisions.push_back(NameDecision{given->second.name, std::string(kSourceUser), std::nullopt});
        } else {
            decisions.push_back(initial_name_decision(s, meta, user_name));
        }
    }
    const std::vector<std::string> others = other_participants(meta.participants, user_name);
    // The match is certain enough only one to one. A second system voice, or any voice on the
    // microphone track that is not minor, could be the participant instead, so then nothing is
    // assigned.
    if (others.size() == 1 && count_open(meta.speakers, 'S') == 1 && count_open(meta.speakers, 'M') == 0) {
        for (std::size_t i = 0; i < meta.speakers.size(); ++i) {
            const Speaker& s = meta.speakers[i];
            if (!is_voice_of(s, 'S') || s.minor) continue;
            // The participant may already be claimed, for instance by a name the user gave to a
            // minor voice; the name is then not handed out twice.
            if (!decisions[i] && !name_matches_known_speaker(others.front(), decisions)) {
                decisions[i] = NameDecision{others.front(), std::string(kSourceWith), std::nullopt};
            }
        }
    }
    return decisions;
}

void apply_speaker_names(RecordingMeta& meta, std::string_view user_name, const NameAnswers* answers) {
    // Must come first, since decide_speaker_names looks the user's names up by the ids of this
    // run.
    reanchor_user_names(meta);
    NameDecisions decisions = decide_speaker_names(meta, user_name);
    const std::vector<std::string> others = other_participants(meta.participants, user_name);
    if (answers) apply_answers(meta, *answers, others, user_name, decisions);

    const std::size_t system_voices = count_open(meta.speakers, 'S');
    // Elimination needs as many system voices as other participants. With Ann and Ben listed and
    // S1 already named Ann, S2 is the one voice open and Ben the one name unclaimed, so S2 becomes
    // Ben. An unset shared_mic counts as not shared.
    if (!meta.shared_mic.value_or(false) && system_voices == others.size()) {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < meta.speakers.size(); ++i) {
            const Speaker& s = meta.speakers[i];
            if (is_voice_of(s, 'S') && !s.minor && !decisions[i]) open.push_back(i);
        }
        const std::vector<std::string> unclaimed = unclaimed_participants(others, decisions);
        if (open.size() == 1 && unclaimed.size() == 1) {
            decisions[open.front()] = NameDecision{unclaimed.front(), std::string(kSourceLast), std::nullopt};
        }
    }
    // A sole system voice that is still unnamed takes the label of its track instead of a number.
    if (system_voices == 1) {
        for (std::size_t i = 0; i < meta.speakers.size(); ++i) {
            const Speaker& s = meta.speakers[i];
            if (is_voice_of(s, 'S') && !s.minor && !decisions[i]) {
                decisions[i] = NameDecision{others_label(meta), std::string(kSourceChannel), std::nullopt};
            }
        }
    }
    const std::vector<std::uint64_t> first = speaker_first_ms(meta.speakers, meta.segments);
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < meta.speakers.size(); ++i) {
        if (!decisions[i]) unnamed.push_back(i);
    }
    // Numbers follow first speech, not ids: if S2 starts at 500 ms and S1 at 4000, S2 becomes
    // "Speaker 1". Speakers without segments sort last and keep their list order.
    std::stable_sort(unnamed.begin(), unnamed.end(), [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
    for (std::size_t n = 0; n < unnamed.size(); ++n) {
        decisions[unnamed[n]] = NameDecision{"Speaker " + std::to_string(n + 1), std::string(kSourceNone), std::nullopt};
    }
    for (std::size_t i = 0; i < meta.speakers.size(); ++i) {
        Speaker& s = meta.speakers[i];
        // The placeholders have filled each remaining gap, so every decision holds a value here.
        s.name = std::move(decisions[i]->name);
        s.source = std::move(decisions[i]->source);
        s.evidence = std::move(decisions[i]->evidence);
    }
}

}  // namespace parlox::recording
