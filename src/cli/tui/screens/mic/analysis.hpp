// The microphone meter's figures: each chunk's level and peak, and every
// half second the speech level, background and their distance over the
// last ten seconds, with the first failing quality check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "cli/tui/screens/mic.hpp"
#include "silencegate/level.hpp"

namespace parlox::cli::tui {

inline constexpr std::size_t kMicWindowSamples = 160'000;  // 10 s at 16 kHz
inline constexpr std::size_t kMicAnalyseEvery = 8'000;     // half a second
// More than this many samples waiting (about 33 ms) make a level update.
inline constexpr std::size_t kMicPendingMin = 532;

// The meter job's state for one run.
struct MicWindow {
    std::deque<std::int16_t> window;  // the newest samples, at most kMicWindowSamples
    std::size_t since_last = 0;       // samples since the last window analysis
    std::optional<MicAnalysis> cached;
    bool energy = false;  // [audio] vad names the RMS detector
};

// 20·log10 of the chunk's RMS and of its peak, never below -120 dBFS; at
// 16 kHz the chunk joins the window, and each half second the window is
// analysed again.
MicLevels mic_analyse(MicWindow& state, std::span<const std::int16_t> samples, std::uint32_t rate);
// The level summary of the window through the microphone track's meter.
silencegate::LevelSummary analyse_mic_window(std::span<const std::int16_t> samples, bool energy);

}  // namespace parlox::cli::tui
