/*
 * Judges a clip and gives its verdict, level summary and speech marks. At 16 kHz without the RMS
 * option, cheap checks come first, then a new detector hears the whole clip and its two latches
 * and probable-speech level decide. Otherwise the RMS of the whole clip decides, and the detector
 * supplies only summary and marks. The quiet-clip check of a dictation gate applies the same
 * speech judgement to a detector that has already run.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frame_level.hpp"
#include "silencegate/vad.hpp"

namespace silencegate {

namespace {

struct SpeechJudgement {
    bool accepted = false;
    std::optional<float> speech_level;  // of the probable-speech frames
};

// Speech counts when speech was confirmed and the probable-speech frames are
// loud enough; otherwise their level is what the user is told.
SpeechJudgement judge_speech(const SpeechDetector& detector) {
    const bool confirmed = detector.evidence_a.latch;
    // With no probable-speech frames there is no level to test and nothing to divide by, so the
    // latch alone decides.
    if (detector.b_speech_frames == 0) return SpeechJudgement{confirmed, std::nullopt};
    // Averages energy, not decibels: two frames adding 0.01 and 0.0001 give sqrt(0.00505) = 0.071,
    // about -23 dBFS, so loud frames dominate.
    const float level =
        dbfs(std::sqrt(detector.b_rms_squares / static_cast<double>(detector.b_speech_frames)));
    return SpeechJudgement{confirmed && level >= detector.config.min_speech_dbfs, level};
}

LevelSummary with_speech_level(LevelSummary summary, std::optional<float> level) {
    summary.speech_dbfs = level;
    // The old ratio belonged to the replaced speech level; it must not survive when either level
    // is absent.
    summary.snr_db.reset();
    if (level && summary.noise_dbfs) summary.snr_db = *level - *summary.noise_dbfs;
    return summary;
}

// The summary of a clip that no detector judged: every frame is background.
LevelSummary plain_summary(std::span<const std::int16_t> samples) {
    LevelMeter meter = level_meter_new(kVadRate);
    level_meter_push(meter, samples);
    // A tail shorter than a frame counts in the totals and peak only: 600 samples make two frames
    // and leave 88.
    for (std::size_t at = 0; at + kVadFrameSamples <= samples.size(); at += kVadFrameSamples) {
        level_meter_frame(meter, samples.subspan(at, kVadFrameSamples), false);
    }
    return level_summary(meter);
}

std::uint16_t peak_of(std::span<const std::int16_t> samples) {
    // Held as int so that -32768 becomes 32768, which still fits the unsigned result.
    int peak = 0;
    for (std::int16_t x : samples) peak = std::max(peak, std::abs(static_cast<int>(x)));
    return static_cast<std::uint16_t>(peak);
}

ClipAnalysis voice_activity_clip(std::span<const std::int16_t> samples, std::uint64_t min_ms,
                                 const GateConfig& config, const VadFactory& make_vad) {
    ClipAnalysis out;
    std::optional<ClipVerdict> early;
    if (samples.empty()) {
        early = ClipVerdict::Empty;
    } else if (detail::duration_ms(samples.size(), kVadRate) < min_ms) {
        early = ClipVerdict::TooShort;
    } else if (peak_of(samples) < kSoundPeak) {
        early = ClipVerdict::Silent;
    }
    // These clips never reach a detector, so their marks stay empty.
    if (early) {
        out.summary = plain_summary(samples);
        out.verdict = *early;
        return out;
    }
    SpeechDetector detector = speech_detector(config, kVadRate, make_vad);
    detector_push(detector, samples);
    const SpeechJudgement judgement = judge_speech(detector);
    out.summary = track_level_summary(detector);
    out.first_mark = detector.first_mark;
    out.last_mark = detector.last_mark;
    if (judgement.accepted) {
        out.verdict = ClipVerdict::Accepted;
    } else if (detector.evidence_b.latch) {
        // Probable speech was latched, but it was either not confirmed or below min_speech_dbfs.
        out.verdict = ClipVerdict::TooQuiet;
        out.summary = with_speech_level(out.summary, judgement.speech_level);
    } else {
        out.verdict = ClipVerdict::WithoutSpeech;
    }
    return out;
}

ClipAnalysis rms_clip(std::span<const std::int16_t> samples, std::uint32_t rate, std::uint64_t min_ms,
                      GateConfig config) {
    // Changes only this copy; it forces the RMS gate even at 16 kHz.
    config.rms = true;
    SpeechDetector detector = speech_detector(config, rate);
    detector_push(detector, samples);
    ClipAnalysis out;
    out.summary = track_level_summary(detector);
    out.first_mark = detector.first_mark;
    out.last_mark = detector.last_mark;
    // The summary and marks are already filled, so rejected clips carry them too.
    if (samples.empty()) {
        out.verdict = ClipVerdict::Empty;
    } else if (rate == 0) {
        out.verdict = ClipVerdict::Invalid;
    } else if (detail::duration_ms(samples.size(), rate) < min_ms) {
        out.verdict = ClipVerdict::TooShort;
    } else if (rms_i16(samples) < config.rms_threshold) {
        out.verdict = ClipVerdict::Silent;
    } else {
        out.verdict = ClipVerdict::Accepted;
    }
    return out;
}

}  // namespace

std::optional<LevelSummary> clip_level_verdict(const SilenceGate& gate) {
    if (!gate.voice_activity) return std::nullopt;
    const SpeechJudgement judgement = judge_speech(gate.detector);
    // Leaves the same case that voice_activity_clip calls TooQuiet.
    if (judgement.accepted || !gate.detector.evidence_b.latch) return std::nullopt;
    return with_speech_level(gate_level_summary(gate), judgement.speech_level);
}

ClipAnalysis analyze_clip(std::span<const std::int16_t> samples, std::uint32_t rate, std::uint64_t min_ms,
                          const GateConfig& config, const VadFactory& make_vad) {
    if (rate == kVadRate && !config.rms) return voice_activity_clip(samples, min_ms, config, make_vad);
    return rms_clip(samples, rate, min_ms, config);
}

}  // namespace silencegate
