// The dialect (profile) and the turn-detection mode of a realtime
// transcription server, read from their configuration texts exactly as
// written: no trimming, letter case counts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace parlox::config {

enum class RealtimeProfile : std::uint8_t { OpenAi = 0, Lemonade = 1, LlamaCpp = 2 };
enum class TurnDetection : std::uint8_t { ServerVad = 0, ManualCommit = 1 };

std::expected<RealtimeProfile, std::string> parse_realtime_profile(std::string_view text);
std::expected<TurnDetection, std::string> parse_turn_detection(std::string_view text);

}  // namespace parlox::config
