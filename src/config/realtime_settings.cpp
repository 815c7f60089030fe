/*
 * Maps the configured spellings of a realtime server's dialect and turn detection to enum values
 * by plain comparison. Any other text, an empty one included, gives an error quoting it, whose
 * list of supported spellings is written by hand and must follow the comparisons.
 */
#include "config/realtime_settings.hpp"

namespace parlox::config {

std::expected<RealtimeProfile, std::string> parse_realtime_profile(std::string_view text) {
    if (text == "openai") return RealtimeProfile::OpenAi;
    if (text == "lemonade") return RealtimeProfile::Lemonade;
    if (text == "llamacpp") return RealtimeProfile::LlamaCpp;
    return std::unexpected("unsupported OpenAI-compatible realtime profile '" + std::string(text) +
                           "' (supported: openai, lemonade, llamacpp)");
}

std::expected<TurnDetection, std::string> parse_turn_detection(std::string_view text) {
    if (text == "server-vad") return TurnDetection::ServerVad;
    if (text == "manual-commit") return TurnDetection::ManualCommit;
    return std::unexpected("unsupported turn detection '" + std::string(text) +
                           "' (supported: server-vad, manual-commit)");
}

}  // namespace parlox::config
