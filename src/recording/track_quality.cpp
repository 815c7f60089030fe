/*
 * Turns meter readings into the rounded record kept with a track and edits its list of warning
 * labels. build_track_quality makes the record; the other functions change one in place and keep
 * the same label from standing twice.
 */
#include "recording/track_quality.hpp"

#include <algorithm>
#include <cmath>

#include "config/defaults.hpp"

namespace parlox::recording {

namespace {

// Works in double and rounds halves away from zero: -23.46 with scale 10 becomes -235 and then
// -23.5.
float rounded(float value, double scale) {
    return static_cast<float>(std::round(static_cast<double>(value) * scale) / scale);
}

float one_decimal(float value) { return rounded(value, 10.0); }
float four_decimals(float value) { return rounded(value, 10000.0); }

std::optional<float> one_decimal(const std::optional<float>& value) {
    if (!value) return std::nullopt;
    return one_decimal(*value);
}

bool has_label(const TrackQuality& quality, std::string_view label) {
    return std::find(quality.warnings.begin(), quality.warnings.end(), label) != quality.warnings.end();
}

}  // namespace

TrackQuality build_track_quality(TrackChannel kind, const audio::TrackMeasures& measures) {
    const auto& s = measures.summary;
    TrackQuality q;
    q.vad = measures.rms ? "rms" : config::default_vad();
    q.speech_dbfs = one_decimal(s.speech_dbfs);
    q.noise_dbfs = one_decimal(s.noise_dbfs);
    q.snr_db = one_decimal(s.snr_db);
    q.clipped = four_decimals(s.clipped);
    q.dc_offset = four_decimals(s.dc_offset);
    q.speech_share = four_decimals(s.speech_share);
    q.echo_path_db = one_decimal(measures.echo_path_db);
    if (kind == TrackChannel::Mic) {
        // The findings come from the measures themselves, not from the rounded values above, so
        // rounding cannot tip a warning.
        for (const audio::QualityFinding& f : audio::quality_findings(measures)) {
            if (f.triggered) q.warnings.emplace_back(audio::quality_warning_name(f.kind));
        }
    }
    return q;
}

void push_track_warning(TrackQuality& quality, audio::QualityWarning warning) {
    const std::string_view label = audio::quality_warning_name(warning);
    if (!has_label(quality, label)) quality.warnings.emplace_back(label);
}

void merge_track_warnings(TrackQuality& quality, std::span<const std::string> labels) {
    for (const std::string& label : labels) {
        // Tests against the growing list, so a label repeated within `labels` is added once.
        if (!has_label(quality, label)) quality.warnings.push_back(label);
    }
}

void set_echo_path_level(TrackQuality& quality, float level_db) {
    quality.echo_path_db = one_decimal(level_db);
    const std::string_view strong = audio::quality_warning_name(audio::QualityWarning::StrongEcho);
    // Removed first in either case: a level no longer above the threshold loses an earlier label,
    // and one still above it gets a single label at the end.
    std::erase(quality.warnings, strong);
    if (level_db > audio::kStrongEchoDb) quality.warnings.emplace_back(strong);
}

}  // namespace parlox::recording
