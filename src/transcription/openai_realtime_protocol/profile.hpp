#pragma once

// What the OpenAI dialect of the realtime protocol needs beside the messages:
// its prompt limit and its 24 kHz audio.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/realtime_settings.hpp"

namespace parlox::transcription {

using config::RealtimeProfile;

inline constexpr std::size_t kRealtimePromptLimit = 1024;

// Trimmed; none when empty; cut to the first 1024 characters (with a warning)
// when longer.
std::optional<std::string> clamp_realtime_prompt(const std::optional<std::string>& prompt);

// Linear interpolation by 1.5: ceil(N * 1.5) samples, every third one an
// input sample, the tail repeating the last input sample.
std::vector<std::int16_t> resample_16k_to_24k(std::span<const std::int16_t> samples);

// "OpenAi", "Lemonade", "LlamaCpp", as log lines name them.
std::string_view realtime_profile_name(RealtimeProfile profile);

}  // namespace parlox::transcription
