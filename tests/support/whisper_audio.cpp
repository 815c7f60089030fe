/*
 * Builds sample vectors for tests: a square wave, silence, and pieces put together.
 */
#include "support/whisper_audio.hpp"

namespace parlox::testing {

std::vector<std::int16_t> tone_burst(std::size_t samples) {
    std::vector<std::int16_t> out(samples);
    // The sign flips every 20 samples, so a period is 40 samples: 400 Hz at 16 kHz.
    for (std::size_t i = 0; i < samples; ++i) out[i] = (i / 20) % 2 == 0 ? 8000 : -8000;
    return out;
}

std::vector<std::int16_t> digital_silence(std::size_t samples) { return std::vector<std::int16_t>(samples, 0); }

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> pieces) {
    std::vector<std::int16_t> out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace parlox::testing
