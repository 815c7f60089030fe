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
    const MicFormat format = mic ? mic->format : MicFormat{};

    ViewNode format_node = ViewNode("format", NodeRole::Text).with_label("format");
    switch (format.kind) {
    case MicFormat::Kind::Known: format_node.value = mic_format_text(format.sample_rate, format.channels); break;
    case MicFormat::Kind::Probing: format_node.value = "looking..."; break;
    case MicFormat::Kind::Failed:
        format_node.value = format.message;
        format_node.relayed = true;
        format_node.children.push_back(text_node("devices", "devices", join_texts(format.devices, ", "), true));
        break;
    }
    nodes.push_back(std::move(format_node));

    ViewNode meter = ViewNode("meter", NodeRole::ProgressBar).with_label("level, dBFS");
    if (mic && mic->error) {
        meter.value = *mic->error;
        meter.relayed = true;
    } else if (!mic || !mic->level) {
        // A device that did not open measures nothing: its format node says why.
        if (format.kind != MicFormat::Kind::Failed) meter.value = "opening the microphone...";
    } else {
        meter.value = mic_level_text(*mic->level, mic->peak ? std::optional<float>(mic->peak->dbfs) : std::nullopt);
        meter.value_now = mic_level_now(*mic->level);
        meter.value_min = -60.0;
        meter.value_max = 0.0;
    }
    nodes.push_back(std::move(meter));

    // Listening (no speech yet) or speech heard: the window's figures. Until
    // the first window is analysed nothing is measured, as the screen shows.
    if (mic && !mic->error && mic->level && mic->analysis) {
        const MicAnalysis& a = *mic->analysis;
        ViewNode quality = ViewNode("quality", NodeRole::Text)
                               .with_label("quality")
                               .with_value(mic_quality_text(a.speech_dbfs, a.noise_dbfs, a.snr_db));
        if (std::string notes = audio::quality_notes_text(a.findings); !notes.empty()) {
            quality.description = std::move(notes);
        }
        nodes.push_back(std::move(quality));
    }
    return nodes;
}

}  // namespace parlox::cli::tui
