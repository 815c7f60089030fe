/*
 * Turns the measured levels of a recording into verdicts, warnings and wording for people.
 * QualityMeter takes 16 kHz samples chunk by chunk, lets a speech detector cut them into frames,
 * and keeps one summary of the whole track and another of the frames pushed as clean.
 * quality_findings compares such measures with fixed thresholds, and the text functions word the
 * resulting findings, either singly or joined into one note. Thresholds are tested on the
 * unrounded values; rounding happens only when text is built.
 */
#include "audio/quality.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace parlox::audio {

namespace sg = silencegate;

namespace {

// Both the detector and the clean meter are built for this rate and nothing here resamples, so
// pushed chunks must already be at 16 kHz. A frame of 256 samples then lasts 16 ms.
constexpr std::uint32_t kTrackRate = 16000;
constexpr std::size_t kTrackFrame = 256;  // the detector's frame at 16 kHz, either mode

// The two dB limits trigger strictly below the value, the two shares from the value upwards:
// speech at exactly -55 dB passes, while a clipped share of exactly 0.001 (0.1%) is reported.
constexpr float kTooQuietDbfs = -55.0f;
constexpr float kNoisySnrDb = 10.0f;
constexpr float kClippedShare = 0.001f;
constexpr float kDcOffsetShare = 0.01f;

// parse_quality_warning searches only this table, so a new kind must be added here as well as to
// the switches, or its name will not parse.
constexpr std::array<QualityWarning, 6> kWarnings = {QualityWarning::TooQuiet,   QualityWarning::Noisy,
                                                     QualityWarning::Clipping,   QualityWarning::DcOffset,
                                                     QualityWarning::StrongEcho, QualityWarning::SystemSilent};

// The nearest value with that many decimals, halves away from zero like
// every other rounding here; a value that rounds to zero shows no minus sign.
std::string fixed(double value, int decimals) {
    // Rounding comes before formatting because fmt takes exact ties to even: 2.5 with no decimals
    // would print as "2", but becomes "3" here. -0.4 rounds to -0.0, prints as "-0" and loses its
    // sign below.
    const double scale = std::pow(10.0, decimals);
    std::string text = fmt::format("{:.{}f}", std::round(value * scale) / scale, decimals);
    if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// A text can show the threshold itself although the finding triggered: a ratio of 9.6 dB is below
// 10 and reads "10 dB".
std::string db(float value) { return fixed(value, 0); }
std::string percent(float share, int decimals) { return fixed(static_cast<double>(share) * 100.0, decimals); }

std::string peak_text(const sg::LevelSummary& summary) { return " (peak " + db(summary.peak_dbfs) + " dB)"; }

}  // namespace

std::string classify_clip(sg::ClipVerdict verdict, const sg::LevelSummary& summary) {
    switch (verdict) {
        case sg::ClipVerdict::Empty: return "empty";
        case sg::ClipVerdict::TooShort:
            // 340 ms becomes 0.34 and reads "0.3 s".
            return "too short (" + fixed(static_cast<double>(summary.duration_ms) / 1000.0, 1) + " s)";
        case sg::ClipVerdict::Silent: return "silent" + peak_text(summary);
        case sg::ClipVerdict::Invalid: return "invalid";
        case sg::ClipVerdict::TooQuiet:
            // The fallback peak has no decimals, like "silent".
            if (summary.speech_dbfs) return "too quiet (speech at " + db(*summary.speech_dbfs) + " dB)";
            return "too quiet" + peak_text(summary);
        case sg::ClipVerdict::WithoutSpeech:
            if (summary.noise_dbfs) return "without speech (background at " + db(*summary.noise_dbfs) + " dB)";
            return "without speech" + peak_text(summary);
        case sg::ClipVerdict::Accepted: break;
    }
    return "accepted";
}

std::string_view quality_warning_name(QualityWarning kind) {
    switch (kind) {
        case QualityWarning::TooQuiet: return "too-quiet";
        case QualityWarning::Noisy: return "noisy";
        case QualityWarning::Clipping: return "clipping";
        case QualityWarning::DcOffset: return "dc-offset";
        case QualityWarning::StrongEcho: return "strong-echo";
        case QualityWarning::SystemSilent: return "system-silent";
    }
    return {};
}

// The match is exact and case-sensitive; an unknown or empty name gives nullopt.
std::optional<QualityWarning> parse_quality_warning(std::string_view name) {
    for (QualityWarning kind : kWarnings) {
        if (quality_warning_name(kind) == name) return kind;
    }
    return std::nullopt;
}

// A finding is added for each value that was measured, triggered or not, so that callers can also
// show good readings. Optional measures that are absent add nothing. SystemSilent does not come
// from these measures.
std::vector<QualityFinding> quality_findings(const TrackMeasures& measures) {
    const sg::LevelSummary& s = measures.summary;
    std::vector<QualityFinding> out;
    if (s.speech_dbfs) out.push_back({*s.speech_dbfs, QualityWarning::TooQuiet, *s.speech_dbfs < kTooQuietDbfs});
    if (s.snr_db) out.push_back({*s.snr_db, QualityWarning::Noisy, *s.snr_db < kNoisySnrDb});
    out.push_back({s.clipped, QualityWarning::Clipping, s.clipped >= kClippedShare});
    // The offset keeps its sign in the finding; the test and the texts use its magnitude, so -0.02
    // triggers and reads "2%".
    out.push_back({s.dc_offset, QualityWarning::DcOffset, std::fabs(s.dc_offset) >= kDcOffsetShare});
    if (measures.echo_path_db) {
        out.push_back({*measures.echo_path_db, QualityWarning::StrongEcho, *measures.echo_path_db > kStrongEchoDb});
    }
    return out;
}

std::string describe_track_quality(const QualityFinding& f) {
    switch (f.kind) {
        case QualityWarning::TooQuiet: return "too quiet (speech at " + db(f.value) + " dB)";
        case QualityWarning::Noisy: return "noisy (speech " + db(f.value) + " dB above the background)";
        case QualityWarning::Clipping: return "clipping (" + percent(f.value, 1) + "% of the audio)";
        case QualityWarning::DcOffset: return "DC offset (" + percent(std::fabs(f.value), 0) + "%)";
        case QualityWarning::StrongEcho: return "strong speaker echo (" + db(f.value) + " dB)";
        case QualityWarning::SystemSilent: return "system silent (nothing played while the mic heard speech)";
    }
    return std::string(quality_warning_name(f.kind));
}

// Untriggered findings get a plain reading, triggered ones mostly a warning with advice. DC offset
// and system silence have one wording for both cases.
std::string quality_notice_text(const QualityFinding& f) {
    switch (f.kind) {
        case QualityWarning::TooQuiet:
            if (f.triggered) return "too quiet: speech at " + db(f.value) + " dB. Move closer or raise the mic gain.";
            return "speech at " + db(f.value) + " dB";
        case QualityWarning::Noisy:
            if (f.triggered) {
                return "noisy: speech only " + db(f.value) +
                       " dB above the background. A noise filter helps (see troubleshooting).";
            }
            return "speech " + db(f.value) + " dB above the background";
        case QualityWarning::Clipping:
            if (f.triggered) {
                return "clipping: " + percent(f.value, 1) + "% of the audio hit the limit. Lower the mic gain.";
            }
            return percent(f.value, 1) + "% of the audio hit the limit";
        case QualityWarning::DcOffset: return "DC offset of " + percent(std::fabs(f.value), 0) + "% on the signal";
        case QualityWarning::StrongEcho:
            if (f.triggered) {
                return "strong speaker echo (" + db(f.value) + " dB). Headphones give a cleaner mic track.";
            }
            return "speaker echo at " + db(f.value) + " dB";
        case QualityWarning::SystemSilent: return "nothing played on the system track while your mic heard speech";
    }
    return std::string(quality_warning_name(f.kind));
}

// Problems displace readings: speech at -40 dB and 25 dB above the background gives "speech at -40
// dB, speech 25 dB above the background", but one triggered clipping finding leaves only its own
// sentence. Untriggered clipping and DC offset are dropped, and no findings give an empty string.
std::string quality_notes_text(std::span<const QualityFinding> findings) {
    std::string problems;
    std::string readings;
    for (const QualityFinding& f : findings) {
        if (f.triggered) {
            std::string sentence = quality_notice_text(f);
            // Some notices, such as the DC offset one, carry no full stop of their own.
            if (!sentence.ends_with('.')) sentence += '.';
            if (!problems.empty()) problems += ' ';
            problems += sentence;
        } else if (f.kind == QualityWarning::TooQuiet || f.kind == QualityWarning::Noisy ||
                   f.kind == QualityWarning::StrongEcho) {
            if (!readings.empty()) readings += ", ";
            readings += quality_notice_text(f);
        }
    }
    return problems.empty() ? readings : problems;
}

QualityMeter::QualityMeter(const sg::GateConfig& config, const sg::VadFactory& make_vad)
    : detector_(sg::speech_detector(config, kTrackRate, make_vad)),
      clean_meter_(sg::level_meter_new(kTrackRate)),
      rms_(config.rms) {
    pending_.reserve(2 * kTrackFrame);
}

void QualityMeter::push(std::span<const std::int16_t> chunk, bool clean) {
    // The samples must be in the buffer before the detector runs, since its callback cuts the
    // finished frames out of pending_.
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    measure_track_levels(chunk, clean);
    // Only whole frames go: the detector's unfinished frame stays pending.
    const std::uint64_t end = buffer_offset_ + pending_.size();
    // Rounds down to a frame boundary, counted from the first sample ever pushed. After a first
    // chunk of 600 samples, 512 are erased and 88 stay, with buffer_offset_ at 512; 200 more make
    // the end 800, so the next boundary is 768 and 32 stay.
    const std::uint64_t keep_from = end / kTrackFrame * kTrackFrame;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keep_from - buffer_offset_));
    buffer_offset_ = keep_from;
}

void QualityMeter::measure_track_levels(std::span<const std::int16_t> chunk, bool clean) {
    sg::detector_push_with(detector_, chunk, [&](const sg::FrameVerdict& verdict) {
        // Counted before the clean test, so this total covers unclean frames too. A frame that
        // spans two chunks is judged by the flag of the push that completes it.
        if (verdict.speech) speech_samples_ += kTrackFrame;
        if (!clean) {
            unclean_seen_ = true;
            return;
        }
        // start_sample counts over the whole track, so subtracting buffer_offset_ turns it into an
        // index into pending_.
        const auto frame =
            std::span<const std::int16_t>(pending_).subspan(verdict.start_sample - buffer_offset_, kTrackFrame);
        sg::level_meter_frame(clean_meter_, frame, verdict.speech);
        if (verdict.speech) clean_speech_samples_ += kTrackFrame;
    });
}

// Covers every frame the detector has judged, whereas clean_summary leaves out those that arrived
// unclean.
sg::LevelSummary QualityMeter::track_summary() const { return sg::track_level_summary(detector_); }
sg::LevelSummary QualityMeter::clean_summary() const { return sg::level_summary(clean_meter_); }

}  // namespace parlox::audio
