/*
 * Feeds the microphone's chunks to two meters and hands back each kind of finding the first time
 * it appears. One meter gathers the whole recording, with every chunk marked by whether the far
 * end was quiet at that moment; the other holds just the current window and is emptied after each
 * periodic check. What the system track heard arrives through the atomics of SystemActivity, which
 * this code reads but does not write. At a window's end the long-running meter goes through
 * track_measures, whose result the level findings are judged on.
 */
#include "recording/live_monitor.hpp"

#include <algorithm>

#include "silencegate/vad.hpp"

namespace parlox::recording {

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint64_t kFarEndHangMs = 300;
constexpr float kLiveClippedShare = 0.001f;

bool rms(config::VadKind vad) { return vad == config::VadKind::Rms; }

}  // namespace

std::uint64_t SystemActivity::ms_since_start(Clock::time_point now) const {
    // A time before `start` would give a negative count, which the cast to unsigned would turn
    // into a huge one.
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bool SystemActivity::far_end_quiet(Clock::time_point now) const {
    const std::uint64_t heard_at = last_heard_ms.load(std::memory_order_relaxed);
    if (heard_at == kNever) return true;
    // Capped at the largest value, since a sum that wrapped round would make a late sound look
    // long past. Heard at 5000 ms, the far end still counts as heard at 5300 and as quiet from
    // 5301.
    const std::uint64_t until = heard_at > kNever - kFarEndHangMs ? kNever : heard_at + kFarEndHangMs;
    return ms_since_start(now) > until;
}

audio::QualityMeter mic_quality_meter(config::VadKind vad) {
    return audio::QualityMeter(silencegate::microphone_track_gate_config(rms(vad)));
}

audio::QualityMeter system_quality_meter(config::VadKind vad) {
    return audio::QualityMeter(silencegate::system_track_gate_config(rms(vad)));
}

audio::TrackMeasures track_measures(const audio::QualityMeter& meter) {
    audio::TrackMeasures m;
    m.summary = meter.track_summary();
    m.rms = meter.rms();
    if (meter.unclean_seen()) {
        const silencegate::LevelSummary quiet = meter.clean_summary();
        // Too little clean speech leaves the level empty instead of falling back on the mixed one,
        // which may hold echo. The ratio is cleared first and needs both levels: speech at -30 and
        // noise at -55 give 25.
        m.summary.speech_dbfs =
            meter.clean_speech_samples() >= kQuietSpeechForLevel ? quiet.speech_dbfs : std::optional<float>();
        m.summary.noise_dbfs = quiet.noise_dbfs;
        m.summary.snr_db.reset();
        if (m.summary.speech_dbfs && m.summary.noise_dbfs) {
            m.summary.snr_db = *m.summary.speech_dbfs - *m.summary.noise_dbfs;
        }
    }
    return m;
}

LiveMonitor::LiveMonitor(config::VadKind vad, std::shared_ptr<const SystemActivity> system)
    : meter(mic_quality_meter(vad)), live(silencegate::level_meter_new(kRate)), activity(std::move(system)) {}

std::vector<audio::QualityFinding> live_monitor_push(LiveMonitor& monitor, std::span<const std::int16_t> chunk,
                                                     Clock::time_point now) {
    using audio::QualityWarning;
    monitor.meter.push(chunk, monitor.activity->far_end_quiet(now));
    silencegate::level_meter_push(monitor.live, chunk);
    monitor.window += chunk.size();

    std::vector<audio::QualityFinding> found;
    // Tested on every chunk, not just at a window's end; the filter on `reported` below keeps it
    // from repeating.
    if (monitor.meter.speech_samples() >= kSystemSilentAfterSpeech &&
        !monitor.activity->heard.load(std::memory_order_relaxed)) {
        found.push_back({0.0f, QualityWarning::SystemSilent, true});
    }
    if (monitor.window >= kLiveWindow) {
        // Set to zero, not reduced by kLiveWindow, so a window ends with the chunk that fills it
        // and the surplus is not carried over.
        monitor.window = 0;
        const silencegate::LevelSummary window = silencegate::level_summary(monitor.live);
        silencegate::level_meter_reset(monitor.live);
        if (window.clipped >= kLiveClippedShare) found.push_back({window.clipped, QualityWarning::Clipping, true});
        // The levels of 30 s of speech, judged only on what the far end left quiet.
        if (monitor.meter.speech_samples() >= kLiveWindow && monitor.meter.clean_speech_samples() >= kLiveWindow) {
            for (const audio::QualityFinding& f : audio::quality_findings(track_measures(monitor.meter))) {
                const bool voice = f.kind == QualityWarning::TooQuiet || f.kind == QualityWarning::Noisy;
                if (f.triggered && voice) found.push_back(f);
            }
        }
    }
    std::vector<audio::QualityFinding> fresh;
    for (const audio::QualityFinding& f : found) {
        if (std::find(monitor.reported.begin(), monitor.reported.end(), f.kind) != monitor.reported.end()) continue;
        // Recorded as the loop runs, so a second finding of the same kind within this call is
        // dropped too.
        monitor.reported.push_back(f.kind);
        fresh.push_back(f);
    }
    return fresh;
}

}  // namespace parlox::recording
