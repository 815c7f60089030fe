// What our voice-activity detector measures in each 16 ms frame: how far the
// speech band stands above its noise floor, how peaked the spectrum is, and
// how periodic the waveform is at a voice's pitch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "silencegate/voice_activity_detector.hpp"

namespace silencegate::detail {

struct Features {
    bool sound = false;       // false: digital silence, the other fields are 0
    float mean_band_snr_db = 0.0f;   // mean over the bands of each one's level above its floor, 0..30 dB
    float speech_band_snr_db = 0.0f; // the whole 200-4000 Hz band above its floor, 0..30 dB
    float flatness_db = 0.0f; // -10 log10 of the spectral flatness of the whitened spectrum
    float periodicity = 0.0f; // normalised autocorrelation peak for a 60-400 Hz pitch
};

inline constexpr std::size_t kBands = 16;

class SpectralFeatures {
public:
    SpectralFeatures();
    ~SpectralFeatures();
    SpectralFeatures(const SpectralFeatures&) = delete;
    SpectralFeatures& operator=(const SpectralFeatures&) = delete;

    Features next(std::span<const std::int16_t, kVadFrameSamples> frame);
    void reset();

private:
    struct Fft;
    void transform_half();
    void measure_spectrum(Features& out);
    void measure_periodicity(Features& out);

    std::unique_ptr<Fft> fft_;
    std::array<float, 2 * kVadFrameSamples> window_{};  // previous and current frame
    // The transform of the previous frame is there, ready to be the first half
    // of this one (it is made only once a frame with sound needs it).
    bool previous_transformed_ = true;
    std::array<float, kBands> smoothed_{};
    std::array<float, kBands> floor_{};
    bool floor_set_ = false;
};

}  // namespace silencegate::detail
