// The audio the detector is tuned and tested on: real and synthetic speech
// made at build time, and noise, mixes and levels made here from fixed seeds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "silencegate/vad.hpp"

namespace silencegate::fixtures {

// splitmix64: the same numbers on every machine and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    double uniform() {  // (0, 1)
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
    }
    double gaussian() {
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        return r * std::cos(2.0 * std::numbers::pi * uniform());
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * static_cast<double>(n)) % n; }

private:
    std::uint64_t state_;
};

using Samples = std::vector<std::int16_t>;
inline constexpr std::size_t kRate = 16000;

constexpr std::size_t ms(std::size_t millis) { return millis * kRate / 1000; }

// alsa_* (recorded prompts) and espeak_* (two voices); each holds one utterance.
const std::vector<std::string>& speech_names();
// The alsa-utils noise recording.
inline const std::string kAlsaNoise = "alsa_noise";

// The fixture's samples, or none when it was not built.
std::optional<Samples> load(const std::string& name);
// Why load gives none, naming the next step.
std::string missing_reason();

Samples silence(std::size_t n);
// Gaussian white noise and 1/f noise at an RMS level, from a seed.
Samples white_noise(std::uint64_t seed, std::size_t n, float dbfs);
Samples pink_noise(std::uint64_t seed, std::size_t n, float dbfs);
// The samples repeated to n samples.
Samples looped(const Samples& samples, std::size_t n);
// The samples scaled to an RMS level.
Samples at_level(const Samples& samples, float dbfs);

// Where an utterance speaks: its 16 ms frames within 30 dB of the loudest
// one, from the first to the last, and the RMS level of those frames.
struct ActiveSpeech {
    std::size_t begin = 0;  // samples
    std::size_t end = 0;
    float dbfs = -120.0f;
};
ActiveSpeech active_speech(const Samples& speech);

// The utterance scaled so that its active speech sits at a level.
Samples speech_at(const Samples& speech, float active_dbfs);
// Sum of two signals, the shorter one taken as 0 past its end.
Samples mix(const Samples& a, const Samples& b);
Samples concat(std::initializer_list<const Samples*> parts);

enum class NoiseKind { White, Pink, Alsa };
const char* noise_name(NoiseKind kind);
// Noise of a kind at an RMS level, n samples (the alsa recording looped).
Samples noise(NoiseKind kind, std::uint64_t seed, std::size_t n, float dbfs);

// An utterance as a dictation hears it: 500 ms before, 2 s after, in
// digital silence or in noise `snr_db` under its active speech.
struct SpeechClip {
    std::string name;
    Samples samples;
    Samples clean;  // the utterance alone, aligned with samples
    // Where it speaks loud enough for the dictation preset: from the first
    // to the last two 16 ms frames in a row at the preset's loudness for its
    // level, and audible above the noise. A lone plosive burst or a fricative
    // tail under that loudness is no speech to the frame rule.
    std::size_t begin = 0;
    std::size_t end = 0;
    float dbfs = -120.0f;        // its active speech
    float noise_dbfs = -120.0f;  // -120: none
};
inline constexpr std::size_t kLeadSamples = ms(500);
inline constexpr std::size_t kTailSamples = ms(2000);
std::optional<SpeechClip> clean_clip(const std::string& name, float active_dbfs);
std::optional<SpeechClip> noisy_clip(const std::string& name, NoiseKind kind, float snr_db);
// The level of the utterances in noise.
inline constexpr float kNoisySpeechDbfs = -25.0f;

// ---- the detector's decisions, held frame by frame ----------------------------

// A signal the decisions are held on, by a name that says how it was made.
struct DecisionCase {
    std::string name;
    Samples samples;
};
// Every speech fixture clean at -20, -45 and -70 dBFS and in each noise at 20
// and 10 dB SNR, the noises alone, and two minutes of all of them in a row
// (the floors of a long track). Empty when the fixtures were not built.
std::vector<DecisionCase> decision_cases();

// The presets the decisions are held for: "dictation", "mic", "system".
struct DecisionPreset {
    const char* name;
    GateConfig config;
};
const std::vector<DecisionPreset>& decision_presets();

// The detector's decisions on a signal fed in 50 ms chunks, as runs of
// "<symbol>x<frames>" separated by spaces. A frame's symbol: bit 0 its
// speech verdict (speech or hang-over), bit 1 probable speech (B), bit 2 the
// speech latch.
std::string decision_runs(const Samples& samples, const GateConfig& config);

}  // namespace silencegate::fixtures
