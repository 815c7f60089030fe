/*
 * Turns each chunk of microphone samples into a level and a peak, and at 16 kHz also feeds a
 * sliding window that is measured from time to time. The caller's MicWindow carries the samples,
 * the count since the last measurement and the latest figures from call to call, so chunks must
 * arrive in order with the same state.
 */
#include "cli/tui/screens/mic/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "silencegate/vad.hpp"

namespace parlox::cli::tui {

namespace {

constexpr double kFloor = -120.0;

// Full scale 1.0 gives 0 dBFS and 0.003 gives about -50.46. Zero is handled apart because its
// logarithm is minus infinity.
float dbfs_of(double amplitude) {
    if (amplitude <= 0.0) return static_cast<float>(kFloor);
    return static_cast<float>(std::max(kFloor, 20.0 * std::log10(amplitude)));
}

}  // namespace

std::vector<audio::QualityFinding> mic_quality_verdict(const audio::TrackMeasures& measures) {
    std::vector<audio::QualityFinding> failing;
    for (const audio::QualityFinding& finding : audio::quality_findings(measures)) {
        if (finding.triggered) failing.push_back(finding);
    }
    return failing;
}

// A new meter each time makes the result depend on this window alone, with nothing carried over
// from earlier ones.
silencegate::LevelSummary analyse_mic_window(std::span<const std::int16_t> samples, bool energy) {
    // The recorded microphone track's gate: no adaptive margin, a 6 dB rise,
    // 0.003 of full scale, 0.55 to enter and stay, -80 dBFS, 0.25 on a rise.
    audio::QualityMeter meter(silencegate::microphone_track_gate_config(energy));
    meter.push(samples, true);
    return meter.track_summary();
}

MicLevels mic_analyse(MicWindow& state, std::span<const std::int16_t> samples, std::uint32_t rate) {
    MicLevels levels;
    std::uint32_t peak = 0;
    double squares = 0.0;
    for (const std::int16_t s : samples) {
        // Widened before abs, because 32768, the magnitude of the lowest sample, does not fit in
        // 16 bits.
        peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s))));
        squares += static_cast<double>(s) * static_cast<double>(s);
    }
    const double rms = samples.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(samples.size())) / 32767.0;
    levels.level_dbfs = dbfs_of(rms);
    levels.peak_dbfs = dbfs_of(static_cast<double>(peak) / 32767.0);
    // Other rates leave before `state` is touched, so they never mix into the window.
    if (rate != 16000) return levels;

    state.window.insert(state.window.end(), samples.begin(), samples.end());
    // Drops the oldest samples from the front, keeping the newest kMicWindowSamples.
    if (state.window.size() > kMicWindowSamples) {
        state.window.erase(state.window.begin(),
                           state.window.begin() + static_cast<std::ptrdiff_t>(state.window.size() - kMicWindowSamples));
    }
    state.since_last += samples.size();
    if (state.since_last >= kMicAnalyseEvery) {
        // Reset to zero, not reduced by the step, so one long chunk causes a single analysis.
        state.since_last = 0;
        // Copied into a vector because the meter takes a span, which needs contiguous samples.
        const std::vector<std::int16_t> window(state.window.begin(), state.window.end());
        audio::TrackMeasures measures;
        measures.summary = analyse_mic_window(window, state.energy);
        measures.rms = state.energy;
        MicAnalysis figures;
        figures.speech_dbfs = measures.summary.speech_dbfs;
        figures.noise_dbfs = measures.summary.noise_dbfs;
        figures.snr_db = measures.summary.snr_db;
        const std::vector<audio::QualityFinding> failing = mic_quality_verdict(measures);
        if (!failing.empty()) figures.verdict = failing.front();
        figures.findings = audio::quality_findings(measures);
        state.cached = std::move(figures);
    }
    // Between analyses the previous figures are sent again, so the reading does not blink out.
    levels.window = state.cached;
    return levels;
}

}  // namespace parlox::cli::tui
