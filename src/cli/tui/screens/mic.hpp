// The microphone screen's live state: what the meter job reported of the
// device (its format, or why it did not open), the last level with the held
// peak, and every half second what the speech, the background and their
// distance measure. The App keeps one record while a meter runs; the same
// body shows on the Mic screen and in the wizard's microphone step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/quality.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

// The level under which audio counts as silence (an amplitude of 0.003).
inline constexpr float kGateLevelDbfs = -50.457577f;
// A held peak gives way to a lower one after this long.
inline constexpr std::chrono::milliseconds kMicPeakHold{1500};

// What the last ten seconds measure; none of a figure while it cannot be
// told (no speech heard yet, no background measured).
struct MicAnalysis {
    std::optional<float> speech_dbfs;
    std::optional<float> noise_dbfs;
    std::optional<float> snr_db;
    std::optional<audio::QualityFinding> verdict;  // the first failing check
    std::vector<audio::QualityFinding> findings;   // every check, failing or not
    friend bool operator==(const MicAnalysis&, const MicAnalysis&) = default;
};

// One level update: the chunk's level and peak, and the window's figures
// (none until half a second has been analysed, or at a rate other than
// 16 kHz).
struct MicLevels {
    std::optional<MicAnalysis> window;
    float level_dbfs = -120.0f;
    float peak_dbfs = -120.0f;
    friend bool operator==(const MicLevels&, const MicLevels&) = default;
};

// What a meter job sends.
namespace meter_reading {
struct Opened {
    std::string description;  // the device as the sound server describes it
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
};
struct Level {
    float dbfs = -120.0f;
    std::optional<float> peak_dbfs;  // none: the level
    std::optional<MicAnalysis> window;
};
struct Failed {
    std::string error;
    // The capture did not open: the input devices the sound server lists.
    bool opening = false;
    std::vector<std::string> devices;
};
}  // namespace meter_reading
using MeterReading = std::variant<meter_reading::Opened, meter_reading::Level, meter_reading::Failed>;

// How the input opened.
struct MicFormat {
    enum class Kind : std::uint8_t { Probing, Known, Failed };
    Kind kind = Kind::Probing;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string message;               // Failed
    std::vector<std::string> devices;  // Failed: what the sound server lists
    friend bool operator==(const MicFormat&, const MicFormat&) = default;
};

struct MicScreen {
    std::string device;                      // the device the meter runs on
    std::optional<std::string> description;  // once opened
    std::optional<float> level;              // once a level reading came
    struct Peak {
        float dbfs = -120.0f;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Peak> peak;  // the held peak
    std::optional<std::string> error;
    bool gave_up_opening = false;  // `error` is the opening limit's, which a level lifts
    MicFormat format;
    // Once a level came: the window's figures, none while pending.
    std::optional<MicAnalysis> analysis;
    float chunk_peak_db = -120.0f;
};

// "48000 Hz, 2 channels, captured as 16000 Hz mono".
std::string mic_format_text(std::uint32_t sample_rate, std::uint16_t channels);

// The failing findings of the measures, in their order.
std::vector<audio::QualityFinding> mic_quality_verdict(const audio::TrackMeasures& measures);

// Two spaces, the label padded to 8 columns (dim), then the spans.
tuikit::Line mic_label_line(const DrawContext& context, std::string_view label, std::vector<tuikit::Span> spans);
// The screen's body for the dialog's inner `width`: format, level meter with
// the gate and the held peak, the quality figures and the verdict.
std::vector<tuikit::Line> mic_body_lines(const MicScreen* meter, std::size_t width, const DrawContext& context);
inline std::vector<tuikit::Line> mic_rows(const MicScreen* meter, std::size_t width, const DrawContext& context) {
    return mic_body_lines(meter, width, context);
}

}  // namespace parlox::cli::tui
