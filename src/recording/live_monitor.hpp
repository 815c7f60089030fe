#pragma once

// The microphone track's quality watch while a recording runs: findings
// worth a notice (a silent system track beside speech, clipping, a quiet or
// noisy voice), each kind at most once per recording.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "audio/host.hpp"
#include "audio/quality.hpp"
#include "config/choices.hpp"
#include "silencegate/level.hpp"

namespace parlox::recording {

using audio::Clock;

// What the system track last heard, written by its writer and read by the
// microphone's, with no lock.
struct SystemActivity {
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

    explicit SystemActivity(Clock::time_point start_at) : start(start_at) {}

    // Whole milliseconds from `start`; 0 before it.
    std::uint64_t ms_since_start(Clock::time_point now) const;
    // Nothing audible within the last 300 ms (or ever).
    bool far_end_quiet(Clock::time_point now) const;

    const Clock::time_point start;
    std::atomic<std::uint64_t> last_heard_ms{kNever};
    std::atomic<bool> heard{false};
};

// The quality meter's settings for each track.
audio::QualityMeter mic_quality_meter(config::VadKind vad);
audio::QualityMeter system_quality_meter(config::VadKind vad);

// The track's measures with the echo left out: while the far end was heard,
// speech and background come from the frames heard while it was quiet (the
// speech level only after 10 s of such speech).
audio::TrackMeasures track_measures(const audio::QualityMeter& meter);

struct LiveMonitor {
    LiveMonitor(config::VadKind vad, std::shared_ptr<const SystemActivity> system);

    audio::QualityMeter meter;
    silencegate::LevelMeter live;  // the current window's clipping
    std::vector<audio::QualityWarning> reported;
    std::shared_ptr<const SystemActivity> activity;
    std::uint64_t window = 0;  // samples since the last periodic check
};

inline constexpr std::uint64_t kSystemSilentAfterSpeech = 1'920'000;  // 120 s
inline constexpr std::uint64_t kLiveWindow = 480'000;                 // 30 s
inline constexpr std::uint64_t kQuietSpeechForLevel = 160'000;        // 10 s

// One chunk of the microphone at `now`; the findings not reported before.
std::vector<audio::QualityFinding> live_monitor_push(LiveMonitor& monitor, std::span<const std::int16_t> chunk,
                                                     Clock::time_point now);

}  // namespace parlox::recording
