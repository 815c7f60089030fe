// The microphone test as the agent sees it: the format, the level against
// the silence gate with the held peak, and what the speech measures. Nodes
// to read only: the device changes through the form.
#include <algorithm>
#include <cmath>

#include "cli/tui/screens/mic.hpp"
#include "cli/tui/tree/views.hpp"

namespace parlox::cli::tui {
namespace {

std::string whole(float value) { return std::to_string(std::lround(value)); }

}  // namespace

std::string mic_format_text(std::uint32_t sample_rate, std::uint16_t channels) {
    return std::to_string(sample_rate) + " Hz, " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
           ", captured as 16000 Hz mono";
}

std::string mic_level_text(float level_dbfs, std::optional<float> peak_dbfs) {
    std::string text = std::string(level_dbfs >= kGateLevelDbfs ? "over" : "under") + " the gate at " +
                       whole(kGateLevelDbfs) + " dBFS";
    if (peak_dbfs) text += ", peak " + whole(*peak_dbfs) + " dBFS";
    return text;
}

double mic_level_now(float level_dbfs) {
    const double stepped = std::round(static_cast<double>(level_dbfs) / 5.0) * 5.0;
    // + 0.0: a level just under 0 rounds to -0, which reads as "-0".
    return std::clamp(stepped, -60.0, 0.0) + 0.0;
}

std::string mic_quality_text(std::optional<float> speech_dbfs, std::optional<float> noise_dbfs,
                             std::optional<float> snr_db) {
    std::vector<std::string> parts;
    parts.push_back(speech_dbfs ? "speech " + whole(*speech_dbfs) + " dBFS" : std::string("no speech yet"));
    if (noise_dbfs) parts.push_back("noise " + whole(*noise_dbfs) + " dBFS");
    if (snr_db) parts.push_back("SNR " + whole(*snr_db) + " dB");
    return join_texts(parts, ", ");
}

std::vector<ViewNode> view_mic_nodes(const MicScreen* mic) {
    std::vector<ViewNode> nodes;
    const bool opened = mic && mic->description;
    const bool failed = mic && !opened && mic->error;

    ViewNode format = ViewNode("format", NodeRole::Text).with_label("format");
    if (failed) {
        format.value = *mic->error;
        format.relayed = true;
        format.children.push_back(text_node("devices", "devices", "", true));
    } else if (opened) {
        // The meter reports the device's description until its format comes.
        format.value = *mic->description;
        format.relayed = true;
    } else {
        format.value = "looking...";
    }
    nodes.push_back(std::move(format));

    ViewNode meter = ViewNode("meter", NodeRole::ProgressBar).with_label("level, dBFS");
    if (mic && mic->error) {
        meter.value = *mic->error;
        meter.relayed = true;
    } else if (!mic || !mic->level) {
        meter.value = "opening the microphone...";
    } else {
        meter.value = mic_level_text(*mic->level, mic->peak ? std::optional<float>(mic->peak->dbfs) : std::nullopt);
        meter.value_now = mic_level_now(*mic->level);
        meter.value_min = -60.0;
        meter.value_max = 0.0;
    }
    nodes.push_back(std::move(meter));
    return nodes;
}

}  // namespace parlox::cli::tui
