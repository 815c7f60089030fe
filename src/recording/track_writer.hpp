#pragma once

// One recorded track from its chunks to its WAV file: written as the chunks
// arrive, its header valid at every flush, measured on the way.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/quality.hpp"
#include "audio/wav_writer.hpp"
#include "config/choices.hpp"
#include "recording/live_monitor.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"
#include "util/error.hpp"

namespace parlox::recording {

inline constexpr std::chrono::milliseconds kTrackFlushInterval{2000};
inline constexpr std::chrono::seconds kMicSilenceLimit{180};

using SilenceHook = std::function<void()>;
using FindingHook = std::function<void(const audio::QualityFinding&)>;

// The microphone's watch: a long silence and new quality findings, both
// reported on the writer's thread.
struct MicMeter {
    MicMeter(config::VadKind vad, std::shared_ptr<const SystemActivity> system, std::chrono::nanoseconds silence,
             SilenceHook silence_hook, FindingHook finding_hook);

    LiveMonitor monitor;
    std::uint64_t silence_limit = 0;  // samples
    std::uint64_t silent_run = 0;
    bool armed = true;
    SilenceHook on_silence;
    FindingHook on_finding;
};

// The system audio's: its levels, and when it last held something audible.
struct SystemMeter {
    SystemMeter(config::VadKind vad, std::shared_ptr<SystemActivity> system);

    audio::QualityMeter meter;
    std::shared_ptr<SystemActivity> activity;
};

// Nothing measured, the microphone's or the system audio's.
using TrackMeter = std::variant<std::monostate, MicMeter, SystemMeter>;

// A silence limit in samples: cut to a whole number, 0 when negative.
std::uint64_t silence_limit_samples(std::chrono::nanoseconds limit);

// One chunk through the meter at `now`.
void measure_chunk(TrackMeter& meter, std::span<const std::int16_t> chunk, Clock::time_point now);

// What a writer gives back when its track ended well.
struct TrackWriteResult {
    std::vector<audio::QualityWarning> reported;  // kinds passed to on_finding
    std::optional<audio::TrackMeasures> measures;  // none when nothing was written
    std::optional<Clock::time_point> first_audio_at;
    std::uint64_t samples = 0;
};

// Fills `reported` and `measures` of a finished writer's result.
void finish_meter(const TrackMeter& meter, TrackWriteResult& result);

// Creates (or cuts to zero) a track's file at 0600, never through a symlink.
using TrackFileOpener = std::function<Result<std::unique_ptr<audio::WavSink>>(const std::filesystem::path&)>;
Result<std::unique_ptr<audio::WavSink>> open_track_file(const std::filesystem::path& path);

using WriterClock = std::function<Clock::time_point()>;

struct TrackWriterSetup {
    std::filesystem::path path;
    std::chrono::milliseconds flush_interval = kTrackFlushInterval;
    WriterClock clock = [] { return Clock::now(); };
    TrackFileOpener open = open_track_file;
};

// The body of a writer: until the channel ends, or `stop` is requested and
// what is queued now has been written (for at most 100 ms); then the file is
// finished. Blocks.
Result<TrackWriteResult> write_track(runtime::Receiver<audio::AudioChunk>& chunks, const TrackWriterSetup& setup,
                                     TrackMeter& meter, std::stop_token stop = {});

using TrackWriterOutcome = Result<TrackWriteResult>;

// Runs write_track on the blocking pool as a task of `group`, which aborts
// it through its stop token. The outcome comes through the returned
// receiver, so whoever waits for it can give up on a write that hangs; a
// writer that fails unexpectedly gives "writer task failed: ...". Fails only
// when the group takes no more tasks. On the loop.
Result<runtime::OneShotReceiver<TrackWriterOutcome>> spawn_track_writer(runtime::TaskGroup& group,
                                                                        runtime::BlockingPool& pool,
                                                                        std::string task_name,
                                                                        runtime::Receiver<audio::AudioChunk> chunks,
                                                                        TrackWriterSetup setup, TrackMeter meter);

}  // namespace parlox::recording
