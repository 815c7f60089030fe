#pragma once

// The four passes of the echo removal one at a time, as cancel_echo runs
// them; the benchmark times each.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "recording/echo/track_reader.hpp"
#include "util/error.hpp"

namespace parlox::recording::echo {

inline constexpr std::size_t kBins = kFrameLength / 2 + 1;  // 257, 31.25 Hz apart
using Spectrum = std::array<float, kBins>;

struct LagPass {
    std::vector<LagPoint> points;  // smoothed
    std::uint64_t analysed = 0;    // 10-s blocks loud enough to measure
};

// 1: the delay between the tracks per 10-s block, smoothed into a lag curve.
Result<LagPass> measure_lags(const std::filesystem::path& mic, const std::filesystem::path& system,
                             std::uint64_t frames, std::int64_t initial_lag, std::stop_token stop);
// 2: the level in dB above which the system track counts as playing.
Result<double> far_end_threshold(const std::filesystem::path& mic, const std::filesystem::path& system,
                                 const std::vector<LagPoint>& points, std::stop_token stop);
// 3: the echo path gain per bin; none when no far-end frame qualified.
Result<std::optional<Spectrum>> learn_echo_path(const std::filesystem::path& mic, const std::filesystem::path& system,
                                                const std::vector<LagPoint>& points, double threshold,
                                                std::stop_token stop);
// 4: the cleaned mic track written to `output`, and its near-end mask.
Result<std::vector<bool>> suppress(const std::filesystem::path& mic, const std::filesystem::path& system,
                                   const std::vector<LagPoint>& points, const Spectrum& gain,
                                   const std::filesystem::path& output, std::stop_token stop);

}  // namespace parlox::recording::echo
