#pragma once

// Asking the language model who the voices are that the rules left unnamed.
// It sees a bounded excerpt of the transcript and must quote, for every
// name, words of that excerpt that hold the name; other answers are refused.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/types.hpp"
#include "llm/chat_client.hpp"
#include "recording/naming/rules.hpp"
#include "recording/record.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/json_reader.hpp"

namespace parlox::recording {

inline constexpr std::string_view kNotNamedByLlmNote = "speakers were not named by the LLM: ";
inline constexpr std::chrono::seconds kNamingCallLimit{60};

struct LlmNamingPlan {
    std::vector<std::string> ids_to_name;
    std::vector<std::pair<std::string, std::string>> known;  // (id, name) by the user or "with"
    bool other_participants = false;  // the participants name someone besides the user
};

// From the decisions taken over `speaker_names` as stored.
LlmNamingPlan plan_llm_naming(const RecordingMeta& meta, std::string_view user_name, const NameDecisions& decisions);

struct ExcerptLine {
    std::string label;
    std::string text;  // prompt-safe, perhaps cut
    bool gap = false;  // lines were left out just before it
    bool operator==(const ExcerptLine&) const = default;
};

inline constexpr std::size_t kOwnChars = 2000;
inline constexpr std::size_t kContextChars = 1000;
inline constexpr std::size_t kNeighbourChars = 300;

// The asked speakers' own lines (up to 2000 characters each) and the lines
// around them (up to 300 each, 1000 in all per speaker).
std::vector<ExcerptLine> select_naming_lines(const std::vector<TranscriptSegment>& segments,
                                             const std::vector<std::string>& ids_to_name);

struct NamingRequest {
    std::string user_name;
    std::optional<std::string> user_label;
    std::optional<std::string> title;
    std::vector<std::string> participants;
    std::vector<std::pair<std::string, std::string>> known;
    std::vector<std::string> ids_to_name;
    std::vector<ExcerptLine> lines;
};

// The system message, then the user message.
std::vector<llm::ChatMessage> naming_prompt(const NamingRequest& request);

// The answers for asked ids, keys read with or without their brackets.
NameAnswers read_name_answers(const json::Value& reply, const std::vector<std::string>& ids_to_name);

// Lower-cased runs of letters and digits.
std::vector<std::string> word_tokens(std::string_view text);

// The answers whose evidence is words of one excerpt line that hold the name.
NameAnswers check_name_answers(const NameAnswers& answers, const std::vector<ExcerptLine>& lines,
                               bool other_participants);

// The whole model step of a processing run; nothing when `name_speakers` is
// off, nobody is left to name, or the step failed (then the record's
// `errors` say why).
runtime::Task<std::optional<NameAnswers>> name_speakers_with_llm(const config::Config& config, RecordingMeta& meta,
                                                                 std::string user_name, NameDecisions decisions,
                                                                 std::chrono::nanoseconds limit, EnvLookup env);

}  // namespace parlox::recording
