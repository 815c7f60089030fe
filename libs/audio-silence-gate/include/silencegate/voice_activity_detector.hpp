// The voice-activity detector behind the speech detector: one instance per
// SpeechDetector, fed 256 samples at 16 kHz at a time, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace silencegate {

inline constexpr std::size_t kVadFrameSamples = 256;
inline constexpr std::uint32_t kVadRate = 16000;

class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;
    // Speech probability, 0 to 1, of the next 16 ms. Deterministic: the same
    // frames after a reset give the same answers.
    virtual float predict(std::span<const std::int16_t, kVadFrameSamples> frame) = 0;
    // Back to the state of a new instance.
    virtual void reset() = 0;
};

// Our spectral detector.
std::unique_ptr<VoiceActivityDetector> create_voice_activity_detector();

// Makes the detector of each SpeechDetector that uses one; tests hand in a
// scripted one.
using VadFactory = std::function<std::unique_ptr<VoiceActivityDetector>()>;

}  // namespace silencegate
