// The microphone screen's live state: what the meter job reported of the
// device, the last level and the held peak. The App keeps one record while a
// meter runs. Until the screen's rows are built, the stand-in draws none.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/widgets/mod.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

// The level under which audio counts as silence (an amplitude of 0.003).
inline constexpr float kGateLevelDbfs = -50.457577f;

// What a meter job sends.
namespace meter_reading {
struct Opened {
    std::string description;  // the device as the sound server describes it
};
struct Level {
    float dbfs = -120.0f;
};
struct Failed {
    std::string error;
};
}  // namespace meter_reading
using MeterReading = std::variant<meter_reading::Opened, meter_reading::Level, meter_reading::Failed>;

struct MicScreen {
    std::string device;                     // the device the meter runs on
    std::optional<std::string> description; // once opened
    std::optional<float> level;             // once a level reading came
    struct Peak {
        float dbfs = -120.0f;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Peak> peak;
    std::optional<std::string> error;
};

// The device, format and level rows for the notes' width.
std::vector<tuikit::Line> mic_rows(const MicScreen* meter, std::size_t width, const DrawContext& context);

}  // namespace parlox::cli::tui
