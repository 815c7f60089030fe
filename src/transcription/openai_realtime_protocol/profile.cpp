/*
 * Holds the prompt limit, the sample rate conversion and the profile names used by the realtime
 * client. The functions are independent of each other and keep no state.
 */
#include "transcription/openai_realtime_protocol/profile.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

std::optional<std::string> clamp_realtime_prompt(const std::optional<std::string>& prompt) {
    if (!prompt) return std::nullopt;
    const std::string_view trimmed = utf8::trim(*prompt);
    if (trimmed.empty()) return std::nullopt;
    const std::size_t count = utf8::char_count(trimmed);
    if (count <= kRealtimePromptLimit) return std::string(trimmed);
    log::warn("parloxd::transcription", "openai-realtime: transcription prompt is {} chars; truncating to API limit of {}",
              count, kRealtimePromptLimit);
    // Steps over whole characters to find the byte position of the cut, so no UTF-8 sequence is
    // split. With 1025 two-byte characters, pos ends at 2048.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < kRealtimePromptLimit; ++i) utf8::next(trimmed, pos);
    return std::string(trimmed.substr(0, pos));
}

std::vector<std::int16_t> resample_16k_to_24k(std::span<const std::int16_t> s) {
    const std::size_t n = s.size();
    if (n == 0) return {};
    // Integer form of rounding up n * 1.5: 3 samples give 5, and 4 give 6.
    const std::size_t out_len = (n * 3 + 1) / 2;
    std::vector<std::int16_t> out(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        // p is the output's position on the input scale. Output 3 falls exactly on input 2, while
        // output 1 lies two thirds of the way from input 0 to input 1.
        const double p = static_cast<double>(i) / 1.5;
        const auto k = static_cast<std::size_t>(p);  // p >= 0: truncation is the floor
        if (k + 1 < n) {
            const double v = s[k] + (static_cast<double>(s[k + 1]) - s[k]) * (p - static_cast<double>(k));
            // The cast drops the fraction, rounding toward zero.
            out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        } else {
            // No right neighbour is left to blend with.
            out[i] = s[std::min(k, n - 1)];
        }
    }
    return out;
}

std::string_view realtime_profile_name(RealtimeProfile profile) {
    switch (profile) {
        case RealtimeProfile::OpenAi:
            return "OpenAi";
        case RealtimeProfile::Lemonade:
            return "Lemonade";
        case RealtimeProfile::LlamaCpp:
            break;
    }
    return "LlamaCpp";
}

}  // namespace parlox::transcription
