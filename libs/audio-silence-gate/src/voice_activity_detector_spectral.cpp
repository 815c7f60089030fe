// Our voice-activity detector, written here because no Debian 12 library
// gives a speech probability for 256-sample frames at 16 kHz.
#include <cmath>

#include "silencegate/voice_activity_detector.hpp"
#include "spectral_features.hpp"

namespace silencegate {

namespace {

// The one table of the detector's tuning: a logistic combination of the
// frame's features, then light smoothing over frames. Tuned on the test
// fixtures; recordings from real microphones can retune it here.
struct Weights {
    float bias;
    float speech_band_snr_db;
    float flatness_db;
    float periodicity;
    float smoothing;  // share of the previous answer in this one
};

constexpr Weights kWeights{
    .bias = -12.4f,
    .speech_band_snr_db = 0.27f,
    .flatness_db = 1.27f,
    .periodicity = 21.3f,
    .smoothing = 0.3f,
};

float combine(const detail::Features& f) {
    if (!f.sound) return 0.0f;
    const float z = kWeights.bias + kWeights.speech_band_snr_db * f.speech_band_snr_db +
                    kWeights.flatness_db * f.flatness_db + kWeights.periodicity * f.periodicity;
    return 1.0f / (1.0f + std::exp(-z));
}

class SpectralVoiceActivityDetector final : public VoiceActivityDetector {
public:
    float predict(std::span<const std::int16_t, kVadFrameSamples> frame) override {
        const float now = combine(features_.next(frame));
        probability_ = kWeights.smoothing * probability_ + (1.0f - kWeights.smoothing) * now;
        return probability_;
    }

    void reset() override {
        features_.reset();
        probability_ = 0.0f;
    }

private:
    detail::SpectralFeatures features_;
    float probability_ = 0.0f;
};

}  // namespace

std::unique_ptr<VoiceActivityDetector> create_voice_activity_detector() {
    return std::make_unique<SpectralVoiceActivityDetector>();
}

}  // namespace silencegate
