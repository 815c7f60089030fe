/*
 * Builds a map of flags, one per unit of audio and true where speech was heard, from samples
 * pushed in chunks. With a voice-activity detector its frame verdicts set the flags, otherwise
 * each unit's own loudness does. Push all the chunks first, then take the map, which is moved out.
 */
#include "frame_level.hpp"
#include "silencegate/vad.hpp"

namespace silencegate {

namespace {

void mark_units(std::vector<bool>& map, std::uint64_t first, std::uint64_t last) {
    if (map.size() <= last) map.resize(last + 1, false);
    for (std::uint64_t unit = first; unit <= last; ++unit) map[unit] = true;
}

void close_rms_window(StreamingVad& vad) {
    const double rms = detail::rms_from_energy(vad.window_energy, vad.window_samples);
    vad.map.push_back(rms >= vad.detector.config.rms_threshold);
    vad.window_energy = 0.0;
    vad.window_samples = 0;
}

}  // namespace

StreamingVad::StreamingVad(const GateConfig& config, std::uint64_t unit_samples, const VadFactory& make_vad)
    : unit(std::max<std::uint64_t>(unit_samples, 1)), detector(speech_detector(config, kVadRate, make_vad)) {}

void push_vad_samples(StreamingVad& vad, std::span<const std::int16_t> samples) {
    vad.total_samples += samples.size();
    if (vad.detector.vad) {
        detector_push_with(vad.detector, samples, [&](const FrameVerdict& verdict) {
            // Units that get no speech frame stay false. With 256-sample frames and 1600-sample
            // units, a frame starting at 1536 ends at 1791 and marks units 0 and 1.
            if (!verdict.speech) return;
            mark_units(vad.map, verdict.start_sample / vad.unit,
                       (verdict.start_sample + kVadFrameSamples - 1) / vad.unit);
        });
        return;
    }
    detector_push(vad.detector, samples);
    for (std::int16_t x : samples) {
        vad.window_energy += static_cast<double>(x) * x;
        vad.window_samples += 1;
        if (vad.window_samples == vad.unit) close_rms_window(vad);
    }
}

std::vector<bool> vad_speech_frames(StreamingVad&& vad) {
    if (vad.window_samples != 0) close_rms_window(vad);
    // Rounds up, so 1601 samples in units of 1600 make two units.
    const std::uint64_t units = vad.total_samples / vad.unit + (vad.total_samples % vad.unit != 0 ? 1 : 0);
    vad.map.resize(units, false);
    return std::move(vad.map);
}

}  // namespace silencegate
