#pragma once

// The JSON that Deepgram's listen API answers with, read strictly: listed
// keys only (others skipped), a repeated listed key refused, each record also
// accepted as an array of its field values in table order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"

namespace parlox::transcription {

struct DeepgramParagraphs {
    std::string transcript;
};
struct DeepgramAlternative {
    std::string transcript;
    std::optional<DeepgramParagraphs> paragraphs;
};
struct DeepgramChannel {
    std::vector<DeepgramAlternative> alternatives;
};
struct DeepgramResults {
    std::vector<DeepgramChannel> channels;
};
struct DeepgramResponse {
    DeepgramResults results;
};

struct UtteranceWord {
    std::string word;
    std::optional<std::string> punctuated_word;
    double start = 0;
    double end = 0;
    std::optional<std::uint32_t> speaker;
};
struct Utterance {
    double start = 0;
    double end = 0;
    std::string transcript;
    std::optional<std::uint32_t> speaker;
    std::vector<UtteranceWord> words;
};
struct UtteranceAlternative {
    std::string transcript;
    std::vector<UtteranceWord> words;
};
struct UtteranceChannel {
    std::vector<UtteranceAlternative> alternatives;
};
struct UtteranceResults {
    std::optional<std::vector<Utterance>> utterances;
    std::vector<UtteranceChannel> channels;
};
struct UtteranceResponse {
    UtteranceResults results;
};

struct DeepgramErrorResponse {
    std::string err_msg;
    std::string err_code;
};

struct StreamingChannel {
    std::vector<DeepgramAlternative> alternatives;
};
struct StreamingResult {
    std::string type;
    bool is_final = false;
    std::optional<StreamingChannel> channel;
};

// Sent once after the last audio frame of a stream.
inline constexpr std::string_view kCloseStreamMessage = R"({"type":"CloseStream"})";

std::expected<DeepgramResponse, json::Error> parse_deepgram_response(std::string_view body);
std::expected<UtteranceResponse, json::Error> parse_utterance_response(std::string_view body);
// Any JSON object reads (both fields default); anything else does not.
std::expected<DeepgramErrorResponse, json::Error> parse_deepgram_error(std::string_view body);
std::expected<StreamingResult, json::Error> parse_streaming_result(std::string_view text);

}  // namespace parlox::transcription
