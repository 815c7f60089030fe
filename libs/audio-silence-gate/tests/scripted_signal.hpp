// Frames for the scripted detector: each frame a square wave at a level with
// the probability the script gives it.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "scripted_vad.hpp"
#include "silencegate/vad.hpp"

namespace silencegate::testing {

using Samples = std::vector<std::int16_t>;

// The gate as dictation sets it up (the detector, not the RMS rule).
inline const GateConfig kDictation = dictation_gate_config(false);

// `frames` frames of probability p, as a square wave at `dbfs` (exact RMS).
struct Segment {
    std::size_t frames = 1;
    float p = 0.0f;
    float dbfs = -20.0f;
};
using Script = std::vector<Segment>;

inline Samples square(std::size_t n, float dbfs) {
    const auto a = static_cast<std::int16_t>(std::lround(32767.0 * std::pow(10.0, dbfs / 20.0)));
    Samples out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i % 2 == 0 ? a : static_cast<std::int16_t>(-a);
    return out;
}

inline std::vector<float> probabilities(const Script& script) {
    std::vector<float> out;
    for (const Segment& s : script) out.insert(out.end(), s.frames, s.p);
    return out;
}

inline Samples signal(const Script& script) {
    Samples out;
    for (const Segment& s : script) {
        const Samples part = square(s.frames * kVadFrameSamples, s.dbfs);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline SpeechDetector scripted_detector(const GateConfig& config, const Script& script) {
    return detector_new(config, kVadRate, std::make_unique<ScriptedVad>(probabilities(script)));
}

// 'S' for a frame judged speech (hang-over included), '.' otherwise.
inline std::string speech_pattern(const std::vector<FrameVerdict>& verdicts) {
    std::string out;
    for (const FrameVerdict& v : verdicts) out += v.speech ? 'S' : '.';
    return out;
}

inline std::vector<FrameVerdict> run_frames(SpeechDetector& detector, const Script& script) {
    std::vector<FrameVerdict> verdicts;
    detector_push_with(detector, signal(script), [&](const FrameVerdict& v) { verdicts.push_back(v); });
    return verdicts;
}

}  // namespace silencegate::testing
