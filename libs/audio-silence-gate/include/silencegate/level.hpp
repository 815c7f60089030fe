// Level statistics of 16-bit mono audio: speech and background levels,
// clipping, DC offset, share of speech and peak. Levels are dBFS of the RMS
// as a fraction of 32767, floored at -120.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace silencegate {

inline constexpr float kFloorDbfs = -120.0f;
// Quarter-dB bins from -120 dBFS up.
inline constexpr std::size_t kNoiseBins = 480;
// Samples of 5 or more in magnitude count as sound; 4 and below is digital silence.
inline constexpr std::uint16_t kSoundPeak = 5;

struct LevelSummary {
    std::optional<float> speech_dbfs;
    std::optional<float> noise_dbfs;
    std::optional<float> snr_db;  // present only when both levels are
    std::uint64_t duration_ms = 0;
    float clipped = 0.0f;      // fraction of the samples
    float dc_offset = 0.0f;    // signed fraction of full scale
    float speech_share = 0.0f; // fraction of the frames
    float peak_dbfs = kFloorDbfs;

    friend bool operator==(const LevelSummary&, const LevelSummary&) = default;
};

struct LevelMeter {
    std::array<std::uint32_t, kNoiseBins> noise_histogram{};
    std::uint64_t total_samples = 0;
    std::int64_t sample_sum = 0;
    std::uint64_t clipped = 0;
    std::uint64_t frames = 0;
    std::uint64_t speech_frames = 0;  // hang-over frames included
    double speech_energy = 0.0;       // sum of squared samples of speech frames
    std::uint64_t speech_samples = 0;
    std::uint64_t noise_frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t clip_run = 0;
    std::uint16_t peak = 0;  // -32768 counts as 32768
    bool clip_sign = false;  // true: the current full-scale run is positive
};

// 20 log10(rms) for rms as a fraction of full scale, floored at -120.
float dbfs(double rms);
// sqrt(sum x^2 / n) / 32767; 0 for no samples.
double rms_i16(std::span<const std::int16_t> samples);

LevelMeter level_meter_new(std::uint32_t rate);
// Total, sum, clipping and peak of every sample; frames are not touched.
void level_meter_push(LevelMeter& meter, std::span<const std::int16_t> samples);
// Accounts one frame judged by some detector: a speech frame adds to the
// speech statistics, another one (from the 11th frame on, when not digital
// silence) to the noise histogram.
void level_meter_frame(LevelMeter& meter, std::span<const std::int16_t> frame, bool is_speech);
// Zeroes every counter and the histogram; the rate stays.
void level_meter_reset(LevelMeter& meter);
LevelSummary level_summary(const LevelMeter& meter);

}  // namespace silencegate
