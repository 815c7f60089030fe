/*
 * Measures levels and gathers them into a summary of a recording. The meter has two separate
 * feeds: level_meter_push takes samples for peak, clipping, offset and duration, while
 * account_frame takes measured frames with a speech flag for speech energy and the noise
 * histogram. A full summary needs both, and neither feed updates the other's counts. level_summary
 * reads the meter without changing it, so it can be called at any time.
 */
#include "silencegate/level.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "frame_level.hpp"

namespace silencegate {

namespace {

constexpr double kFullScale = 32767.0;
constexpr std::uint32_t kClipRunCounted = 3;
// Frames before this many are start-up noise of the device, not background.
constexpr std::uint64_t kNoiseFromFrame = 10;

// Widened to int first, because 32768, the magnitude of -32768, does not fit in 16 signed bits.
std::uint16_t magnitude(std::int16_t x) {
    return static_cast<std::uint16_t>(std::abs(static_cast<int>(x)));
}

// Samples go through the per-sample loops below in blocks of this many, a
// count the compiler can run several samples at a time, then one by one.
constexpr std::size_t kBlock = 16;

// The middle of a quarter-dB bin, undoing the index made in account_frame: a level 10.3 dB above
// the floor goes to bin 41 and reads back as 10.375 above it.
float bin_level(std::size_t bin) { return (static_cast<float>(bin) + 0.5f) * 0.25f + kFloorDbfs; }

}  // namespace

float dbfs(double rms) {
    // Written as a negation so that a NaN also lands on the floor, along with 0, whose logarithm
    // has no finite value.
    if (!(rms > 0.0)) return kFloorDbfs;
    return std::max(static_cast<float>(20.0 * std::log10(rms)), kFloorDbfs);
}

double rms_i16(std::span<const std::int16_t> samples) {
    double energy = 0.0;
    for (std::int16_t x : samples) energy += static_cast<double>(x) * x;
    return detail::rms_from_energy(energy, samples.size());
}

namespace detail {

std::uint64_t duration_ms(std::uint64_t samples, std::uint32_t rate) {
    if (rate == 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return (samples > kMax / 1000 ? kMax : samples * 1000) / rate;
}

double rms_from_energy(double energy, std::uint64_t n) {
    return n == 0 ? 0.0 : std::sqrt(energy / static_cast<double>(n)) / kFullScale;
}

FrameLevel measure_frame(std::span<const std::int16_t> frame) {
    FrameLevel out;
    // Summed as integers, several at a time: the sum is the one a double
    // gives sample by sample, exact below 2^23 samples.
    std::int64_t energy = 0;
    std::size_t i = 0;
    for (; i + kBlock <= frame.size(); i += kBlock) {
        for (std::size_t j = i; j < i + kBlock; ++j) {
            energy += static_cast<std::int32_t>(frame[j]) * frame[j];
            out.peak = std::max(out.peak, magnitude(frame[j]));
        }
    }
    for (; i < frame.size(); ++i) {
        energy += static_cast<std::int32_t>(frame[i]) * frame[i];
        out.peak = std::max(out.peak, magnitude(frame[i]));
    }
    out.energy = static_cast<double>(energy);
    out.rms = rms_from_energy(out.energy, frame.size());
    out.level = dbfs(out.rms);
    return out;
}

// Speech frames add to the energy, the others to the noise histogram, never both. n must be the
// sample count behind frame.energy, as it becomes the divisor of the speech level.
void account_frame(LevelMeter& meter, const FrameLevel& frame, std::size_t n, bool is_speech) {
    const std::uint64_t before = meter.frames;
    meter.frames += 1;
    if (is_speech) {
        meter.speech_frames += 1;
        meter.speech_energy += frame.energy;
        meter.speech_samples += n;
        return;
    }
    // before is the index of this frame, so indices 0 to 9 are left out. Near-silent frames are
    // skipped too, or digital silence would drag the noise level down.
    if (before >= kNoiseFromFrame && frame.peak >= kSoundPeak) {
        const double bin = std::floor((static_cast<double>(frame.level) - kFloorDbfs) * 4.0);
        const auto index = static_cast<std::size_t>(std::clamp(bin, 0.0, static_cast<double>(kNoiseBins - 1)));
        meter.noise_histogram[index] += 1;
        meter.noise_frames += 1;
    }
}

}  // namespace detail

LevelMeter level_meter_new(std::uint32_t rate) {
    LevelMeter meter;
    meter.sample_rate = rate;
    return meter;
}

void level_meter_push(LevelMeter& meter, std::span<const std::int16_t> samples) {
    // Most audio never reaches full scale: then every sample ends the clip
    // run, and only the sum and the peak are left, several samples at a time.
    std::int64_t sum = 0;
    std::uint16_t top = 0;
    std::size_t i = 0;
    for (; i + kBlock <= samples.size(); i += kBlock) {
        for (std::size_t j = i; j < i + kBlock; ++j) {
            sum += samples[j];
            top = std::max(top, magnitude(samples[j]));
        }
    }
    for (; i < samples.size(); ++i) {
        sum += samples[i];
        top = std::max(top, magnitude(samples[i]));
    }
    // The meter is untouched up to here, so a chunk with a full-scale sample can be gone through
    // again below without counting anything twice.
    if (top < 32767) {
        // An empty chunk has no sample that could end a run, so the run carries on into the next
        // chunk.
        if (!samples.empty()) meter.clip_run = 0;
        meter.sample_sum += sum;
        meter.peak = std::max(meter.peak, top);
        meter.total_samples += samples.size();
        return;
    }
    for (std::int16_t x : samples) {
        const std::uint16_t m = magnitude(x);
        if (m < 32767) {
            meter.clip_run = 0;
        } else {
            const bool positive = x > 0;
            // A run needs full-scale samples of one sign and may span several chunks; a change of
            // sign starts a new run at 1.
            if (meter.clip_run != 0 && positive == meter.clip_sign) {
                meter.clip_run = meter.clip_run == std::numeric_limits<std::uint32_t>::max() ? meter.clip_run
                                                                                             : meter.clip_run + 1;
            } else {
                meter.clip_run = 1;
                meter.clip_sign = positive;
            }
            // Runs of one or two are not counted. The third sample adds all three at once and each
            // later one adds 1, so a run of 5 counts 5.
            if (meter.clip_run == kClipRunCounted) {
                meter.clipped += kClipRunCounted;
            } else if (meter.clip_run > kClipRunCounted) {
                meter.clipped += 1;
            }
        }
        meter.sample_sum += x;
        meter.peak = std::max(meter.peak, m);
    }
    meter.total_samples += samples.size();
}

void level_meter_frame(LevelMeter& meter, std::span<const std::int16_t> frame, bool is_speech) {
    detail::account_frame(meter, detail::measure_frame(frame), frame.size(), is_speech);
}

// The sample rate is the one thing kept.
void level_meter_reset(LevelMeter& meter) { meter = level_meter_new(meter.sample_rate); }

LevelSummary level_summary(const LevelMeter& meter) {
    LevelSummary out;
    // A level from the pooled energy of all speech samples, not a mean of the frames' dB values,
    // so loud frames weigh more. Without speech it stays unset.
    if (meter.speech_samples > 0) {
        out.speech_dbfs = dbfs(detail::rms_from_energy(meter.speech_energy, meter.speech_samples));
    }
    if (meter.noise_frames > 0) {
        // Half the noise frames, rounded up: 3 of 5, 2 of 4. The first bin where the running count
        // gets there holds the median, which a few loud frames hardly move.
        const std::uint64_t wanted = meter.noise_frames - meter.noise_frames / 2;
        std::uint64_t running = 0;
        for (std::size_t bin = 0; bin < kNoiseBins; ++bin) {
            running += meter.noise_histogram[bin];
            if (running >= wanted) {
                out.noise_dbfs = bin_level(bin);
                break;
            }
        }
    }
    // Needs both levels; with either one missing the ratio stays unset.
    if (out.speech_dbfs && out.noise_dbfs) out.snr_db = *out.speech_dbfs - *out.noise_dbfs;
    out.duration_ms = detail::duration_ms(meter.total_samples, meter.sample_rate);
    if (meter.total_samples > 0) {
        const auto total = static_cast<double>(meter.total_samples);
        out.clipped = static_cast<float>(static_cast<double>(meter.clipped) / total);
        out.dc_offset = static_cast<float>(static_cast<double>(meter.sample_sum) / total / kFullScale);
    }
    if (meter.frames > 0) {
        out.speech_share = static_cast<float>(static_cast<double>(meter.speech_frames) /
                                              static_cast<double>(meter.frames));
    }
    // A peak of 32768, from a sample of -32768, is capped so that the result does not go above 0
    // dBFS.
    out.peak_dbfs = dbfs(std::min<double>(meter.peak, 32767.0) / kFullScale);
    return out;
}

}  // namespace silencegate
