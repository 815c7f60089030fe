// What one frame measures, shared by the frame rule and the meter so that a
// frame is summed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "silencegate/level.hpp"

namespace silencegate::detail {

struct FrameLevel {
    double energy = 0.0;  // sum of squared samples
    std::uint16_t peak = 0;
    double rms = 0.0;
    float level = kFloorDbfs;
};

// floor(samples * 1000 / rate), the product saturating; 0 when the rate is 0.
std::uint64_t duration_ms(std::uint64_t samples, std::uint32_t rate);
// sqrt(energy / n) / 32767; 0 for no samples.
double rms_from_energy(double energy, std::uint64_t n);
FrameLevel measure_frame(std::span<const std::int16_t> frame);
void account_frame(LevelMeter& meter, const FrameLevel& frame, std::size_t n, bool is_speech);

}  // namespace silencegate::detail
