#pragma once

// Words for what the speech detector measured: why a dictation clip was
// refused, and the quality findings of a recorded track with their stored
// names, transcript-header labels and notice sentences.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "silencegate/vad.hpp"

namespace parlox::audio {

// Completes "Skipped: the audio was " and the like; never given Accepted.
std::string classify_clip(silencegate::ClipVerdict verdict, const silencegate::LevelSummary& summary);

// In this order; the names are stored in a track's quality warnings.
enum class QualityWarning : std::uint8_t { TooQuiet, Noisy, Clipping, DcOffset, StrongEcho, SystemSilent };

std::string_view quality_warning_name(QualityWarning kind);
// Exact, case-sensitive: other names give none and are skipped.
std::optional<QualityWarning> parse_quality_warning(std::string_view name);

// An echo path above this level (dB) is a strong echo.
inline constexpr float kStrongEchoDb = -15.0f;

struct QualityFinding {
    float value = 0.0f;  // the measure the kind is about
    QualityWarning kind = QualityWarning::TooQuiet;
    bool triggered = false;  // the measure crossed its threshold

    friend bool operator==(const QualityFinding&, const QualityFinding&) = default;
};

struct TrackMeasures {
    silencegate::LevelSummary summary;
    // Level of the speaker echo the echo removal found in the mic track.
    std::optional<float> echo_path_db;
    bool rms = false;  // the RMS gate measured the track
};

// too-quiet and noisy when their measures exist, clipping and dc-offset
// always, strong-echo with an echo path; never system-silent (the recorder
// raises that one itself).
std::vector<QualityFinding> quality_findings(const TrackMeasures& measures);
// The short label of the transcript header, whether triggered or not.
std::string describe_track_quality(const QualityFinding& finding);
// The sentence of a notice, worded by the triggered flag.
std::string quality_notice_text(const QualityFinding& finding);
// What the findings of one clip say as one text: every problem, each a
// sentence; when none triggered, the plain readings of the speech level, its
// margin over the background and the speaker echo ("" without them).
std::string quality_notes_text(std::span<const QualityFinding> findings);

// Measures one recorded track at 16 kHz: every frame through the detector,
// and in a second meter only the frames of chunks the caller marks clean.
class QualityMeter {
public:
    explicit QualityMeter(const silencegate::GateConfig& config,
                          const silencegate::VadFactory& make_vad = silencegate::create_voice_activity_detector);

    void push(std::span<const std::int16_t> chunk, bool clean);

    // All frames.
    silencegate::LevelSummary track_summary() const;
    // Clean frames only, judged by the detector that saw the whole track.
    silencegate::LevelSummary clean_summary() const;
    std::uint64_t speech_samples() const { return speech_samples_; }
    std::uint64_t clean_speech_samples() const { return clean_speech_samples_; }
    bool unclean_seen() const { return unclean_seen_; }
    bool rms() const { return rms_; }
    const silencegate::SpeechDetector& detector() const { return detector_; }

private:
    void measure_track_levels(std::span<const std::int16_t> chunk, bool clean);

    silencegate::SpeechDetector detector_;
    silencegate::LevelMeter clean_meter_;
    // Not yet framed by the detector; the first sits at buffer_offset_.
    std::vector<std::int16_t> pending_;
    std::uint64_t buffer_offset_ = 0;  // a multiple of the frame
    std::uint64_t clean_speech_samples_ = 0;
    bool unclean_seen_ = false;
    std::uint64_t speech_samples_ = 0;
    bool rms_ = false;
};

}  // namespace parlox::audio
