#pragma once

// Audio the local whisper tests feed: loud bursts the RMS gate and the
// speech checks take as speech, and digital silence.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parlox::testing {

// A 400 Hz square wave of +-8000: no sample is zero.
std::vector<std::int16_t> tone_burst(std::size_t samples);
std::vector<std::int16_t> digital_silence(std::size_t samples);
// The pieces one after the other.
std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> pieces);

}  // namespace parlox::testing
