// Speech detection on 16-bit mono audio: the frame rule of the speech
// detector, and on top of it the silence gate of a dictation, the speech map
// of a recorded track and the verdict on a whole clip.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "silencegate/level.hpp"
#include "silencegate/voice_activity_detector.hpp"

namespace silencegate {

struct GateConfig {
    // When set, once 300 ms of confirmed speech fed the running speech level,
    // a frame is loud enough at min(rms_threshold in dBFS, running level - margin).
    std::optional<float> adaptive_margin_db;
    // When set, a pre-emphasised level this far above the minimum of the last
    // 15 frames counts as a rise.
    std::optional<float> rise_margin_db;
    double rms_threshold = 0.003;  // fraction of full scale
    float enter_probability = 0.55f;
    float stay_probability = 0.55f;
    float min_speech_dbfs = -65.0f;
    // Both thresholds drop to at most this while a rise lasts two frames or more.
    float rise_probability = 0.25f;
    bool rms = false;  // the RMS gate even at 16 kHz
};

// Dictation, command mode, agent turns, clip analysis, local streaming.
GateConfig dictation_gate_config(bool rms);
// A recorded microphone track, phrase splitting.
GateConfig microphone_track_gate_config(bool rms);
// A recorded system-audio track.
GateConfig system_track_gate_config(bool rms);

struct SpeechMark {
    std::uint64_t start_sample = 0;
    float probability = 0.0f;
    float level = kFloorDbfs;
    bool weak = false;  // the probability was below the normal threshold
    friend bool operator==(const SpeechMark&, const SpeechMark&) = default;
};

struct FrameVerdict {
    std::uint64_t start_sample = 0;
    float probability = 0.0f;
    float level = kFloorDbfs;
    bool speech = false;     // speech or hang-over
    bool confirmed = false;  // latch A after this frame
};

// One of the two state machines: A for level-confirmed speech, B for
// probable speech.
struct SpeechMachine {
    bool active = false;
    std::uint32_t entries = 0;
    std::uint32_t misses = 0;
};

// Twenty points confirm speech; weak points fade after 19 frames without
// speech, strong ones stay, and the latch never clears.
struct SpeechEvidence {
    std::uint64_t strong = 0;
    std::uint32_t weak = 0;
    std::uint32_t frames_since_speech = 0;
    bool latch = false;
};

inline constexpr std::size_t kRiseRing = 15;

// The fields are the detector's state; callers read the latches and marks.
struct SpeechDetector {
    GateConfig config;
    std::uint32_t rate = 0;
    std::size_t frame_size = 1;
    std::vector<std::int16_t> pending;  // under one frame; room for one frame
    LevelMeter meter;
    std::unique_ptr<VoiceActivityDetector> vad;  // none: the RMS gate
    std::uint64_t frame_index = 0;

    SpeechMachine a;
    SpeechMachine b;
    std::uint32_t rise_count = 0;
    std::array<float, kRiseRing> rise_ring{};
    std::size_t rise_write = 0;
    std::size_t rise_fill = 0;

    float speech_level = kFloorDbfs;  // running level S of A-speech frames
    std::uint64_t speech_level_frames = 0;
    SpeechEvidence evidence_a;
    SpeechEvidence evidence_b;
    std::uint64_t b_speech_frames = 0;
    double b_rms_squares = 0.0;

    std::optional<SpeechMark> first_mark;
    std::optional<SpeechMark> last_mark;
};

// The voice-activity detector from make_vad when rate is 16000 and the
// config is not rms; the RMS gate otherwise.
SpeechDetector speech_detector(const GateConfig& config, std::uint32_t rate,
                               const VadFactory& make_vad = create_voice_activity_detector);
SpeechDetector detector_new(const GateConfig& config, std::uint32_t rate,
                            std::unique_ptr<VoiceActivityDetector> vad);
FrameVerdict process_frame(SpeechDetector& detector, std::span<const std::int16_t> frame);

// Meter push, then whole frames through the frame rule, each verdict handed
// to `action` in order; an unfinished frame waits for the next push.
template <typename Action>
void detector_push_with(SpeechDetector& detector, std::span<const std::int16_t> samples, Action&& action) {
    level_meter_push(detector.meter, samples);
    const std::size_t size = detector.frame_size;
    if (!detector.pending.empty()) {
        const std::size_t take = std::min(size - detector.pending.size(), samples.size());
        detector.pending.insert(detector.pending.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (detector.pending.size() < size) return;
        action(process_frame(detector, detector.pending));
        detector.pending.clear();
    }
    while (samples.size() >= size) {
        action(process_frame(detector, samples.first(size)));
        samples = samples.subspan(size);
    }
    detector.pending.assign(samples.begin(), samples.end());
}

void detector_push(SpeechDetector& detector, std::span<const std::int16_t> samples);
// Back to the fresh state; config, rate and frame size stay.
void detector_reset(SpeechDetector& detector);
LevelSummary track_level_summary(const SpeechDetector& detector);

// Stops a dictation once confirmed speech was followed by the configured silence.
struct SilenceGate {
    SilenceGate(const GateConfig& config, std::uint64_t silence_ms, std::uint32_t rate,
                const VadFactory& make_vad = create_voice_activity_detector);

    bool enabled = false;  // false for a silence of 0 ms
    std::uint64_t hangover_samples = 0;
    SpeechDetector detector;
    bool voice_activity = false;  // else the RMS variant with rms_threshold
    double rms_threshold = 0.0;
    std::uint64_t silent_samples = 0;
    bool heard_speech = false;
};

// True when the dictation should stop for silence.
bool silence_gate_step(SilenceGate& gate, std::span<const std::int16_t> chunk);
LevelSummary gate_level_summary(const SilenceGate& gate);
// Present when the gate's audio is to be judged too quiet: the summary with
// the level of the probable-speech frames as its speech level.
std::optional<LevelSummary> clip_level_verdict(const SilenceGate& gate);

// Which units of a long track hold speech.
struct StreamingVad {
    StreamingVad(const GateConfig& config, std::uint64_t unit,
                 const VadFactory& make_vad = create_voice_activity_detector);

    std::vector<bool> map;
    std::uint64_t unit = 1;  // samples
    std::uint64_t total_samples = 0;
    // RMS variant: the unit being filled, kept as its sum of squares.
    double window_energy = 0.0;
    std::uint64_t window_samples = 0;
    SpeechDetector detector;
};

void push_vad_samples(StreamingVad& vad, std::span<const std::int16_t> samples);
// Exactly ceil(total samples / unit) entries.
std::vector<bool> vad_speech_frames(StreamingVad&& vad);

enum class ClipVerdict : std::uint8_t {
    Empty = 0,
    TooShort = 1,
    Silent = 2,
    Invalid = 3,
    TooQuiet = 4,
    WithoutSpeech = 5,
    Accepted = 6,
};

struct ClipAnalysis {
    LevelSummary summary;
    std::optional<SpeechMark> first_mark;
    std::optional<SpeechMark> last_mark;
    ClipVerdict verdict = ClipVerdict::Empty;
};

// Judges a whole clip before it is sent for transcription.
ClipAnalysis analyze_clip(std::span<const std::int16_t> samples, std::uint32_t rate, std::uint64_t min_ms,
                          const GateConfig& config, const VadFactory& make_vad = create_voice_activity_detector);

}  // namespace silencegate
