/*
 * Tells the caller when the silence after speech has lasted long enough. The constructor turns the
 * silence time into a number of samples and picks one of two paths: the detector's verdict on each
 * frame, or the plain RMS of each chunk. silence_gate_step adds up silent samples, zeroes them on
 * speech, and returns true once speech was heard and the sum reaches the hangover.
 */
#include <limits>

#include "silencegate/vad.hpp"

namespace silencegate {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool uses_voice_activity(const GateConfig& config, std::uint32_t rate) { return rate == kVadRate && !config.rms; }

// On the RMS path the caller's rms_threshold is kept and the rest of its config gives way to the
// dictation preset.
SpeechDetector gate_detector(const GateConfig& config, std::uint32_t rate, const VadFactory& make_vad) {
    if (uses_voice_activity(config, rate)) return speech_detector(config, kVadRate, make_vad);
    GateConfig rms = dictation_gate_config(true);
    rms.rms_threshold = config.rms_threshold;
    return speech_detector(rms, rate, make_vad);
}

std::uint64_t hangover_for(std::uint64_t silence_ms, std::uint32_t rate, bool voice_activity) {
    if (silence_ms == 0) return 0;
    // 16 samples per millisecond at 16 kHz.
    const std::uint64_t samples =
        voice_activity ? saturating_mul(silence_ms, 16) : saturating_mul(silence_ms, rate) / 1000;
    return std::max<std::uint64_t>(samples, 1);
}

bool silence_reached(const SilenceGate& gate) {
    return gate.heard_speech && gate.enabled && gate.silent_samples >= gate.hangover_samples;
}

}  // namespace

SilenceGate::SilenceGate(const GateConfig& config, std::uint64_t silence_ms, std::uint32_t rate,
                         const VadFactory& make_vad)
    : enabled(silence_ms != 0),
      hangover_samples(hangover_for(silence_ms, rate, uses_voice_activity(config, rate))),
      detector(gate_detector(config, rate, make_vad)),
      voice_activity(uses_voice_activity(config, rate)),
      rms_threshold(config.rms_threshold) {}

bool silence_gate_step(SilenceGate& gate, std::span<const std::int16_t> chunk) {
    if (!gate.voice_activity) {
        detector_push(gate.detector, chunk);
        // The chunk is judged as a whole, so its size sets how finely silence is timed; the
        // detector's verdicts are not used here.
        if (rms_i16(chunk) < gate.rms_threshold) {
            gate.silent_samples += chunk.size();
        } else {
            gate.heard_speech = true;
            gate.silent_samples = 0;
        }
        return silence_reached(gate);
    }
    bool stop = false;
    bool framed = false;
    detector_push_with(gate.detector, chunk, [&](const FrameVerdict& verdict) {
        framed = true;
        // Machine A's hangover counts as speech, so the silence starts up to six frames after the
        // last hit.
        gate.silent_samples = verdict.speech ? 0 : gate.silent_samples + gate.detector.frame_size;
        gate.heard_speech = gate.heard_speech || verdict.confirmed;
        stop = stop || silence_reached(gate);
    });
    // A chunk that completed no frame is answered from the counts as they stand.
    return framed ? stop : silence_reached(gate);
}

LevelSummary gate_level_summary(const SilenceGate& gate) { return track_level_summary(gate.detector); }

}  // namespace silencegate
