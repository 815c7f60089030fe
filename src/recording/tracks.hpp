#pragma once

// Opening a recording's two tracks: the microphone and, when it can be had,
// the system audio, each a capture feeding its own writer.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "config/choices.hpp"
#include "recording/live_monitor.hpp"
#include "recording/record.hpp"
#include "recording/track_writer.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "util/error.hpp"

namespace parlox::recording {

// Where the system track comes from, as the starter found it.
struct SystemSource {
    enum class Kind { Off, Failed, Device };
    Kind kind = Kind::Off;
    std::optional<Error> error;  // Failed
    std::string name;            // Device
    bool follows_default_output = false;  // Device: the name is the default output's monitor

    static SystemSource off() { return {}; }
    static SystemSource failed(Error why) { return SystemSource{Kind::Failed, std::move(why), {}, false}; }
    static SystemSource device(std::string name, bool follows) {
        return SystemSource{Kind::Device, std::nullopt, std::move(name), follows};
    }
};

// The microphone writer's callbacks (run on its thread), the recording's
// SystemActivity and the silence that calls on_silence.
struct MicMonitorSettings {
    SilenceHook on_silence;
    FindingHook on_finding;
    std::shared_ptr<SystemActivity> activity;
    std::chrono::nanoseconds silence_limit = kMicSilenceLimit;
};

struct TrackCapture {
    runtime::OneShotReceiver<TrackWriterOutcome> writer;
    std::shared_ptr<std::atomic<bool>> ended_early = std::make_shared<std::atomic<bool>>(false);
    audio::CaptureHandle capture;  // its chunks go to the writer
    TrackChannel kind = TrackChannel::Mic;
};

struct OpenedTracks {
    std::vector<TrackCapture> captures;  // microphone first
    std::vector<TrackMeta> tracks;       // one per capture, in the same order
    std::optional<std::string> system_note;  // why there is no system track
};

// What the tracks run on: the writers are tasks of `group` on `pool`.
struct TrackRuntime {
    runtime::TaskGroup& group;
    runtime::BlockingPool& pool;
    std::shared_ptr<audio::AudioDevices> devices = audio::process_audio_devices();
    WriterClock clock = [] { return Clock::now(); };
    std::chrono::milliseconds flush_interval = kTrackFlushInterval;
};

// Starts both captures and their writers into `folder`'s audio/ files. Fails
// only for the microphone; the system track is left out with a note. On the
// loop.
runtime::Task<Result<OpenedTracks>> open_tracks(TrackRuntime rt, std::filesystem::path folder, std::string mic_device,
                                                SystemSource system, config::VadKind vad, MicMonitorSettings mic);

}  // namespace parlox::recording
