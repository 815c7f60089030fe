#pragma once

// A recording's start, stop and cancel, and the two steps all three share:
// finishing the tracks and removing a folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/recording/recorder.hpp"
#include "ipc/command.hpp"
#include "recording/record.hpp"
#include "recording/track_end.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

inline constexpr std::string_view kNotTranscribedPrefix = "recording stopped but not transcribed";
inline constexpr std::uint64_t kMinStartFreeBytes = 100'000'000;
inline constexpr std::chrono::seconds kStartFreeSpaceLimit{5};
inline constexpr std::chrono::seconds kTrackFinishLimit{10};
inline constexpr std::chrono::seconds kCaptureCloseLimit{5};

// The end reason's name in log lines: "Stopped", "MaxDuration", ...
std::string_view end_reason_log_name(recording::RecordingEndReason r);

// `[recording] mic_device` when set, else the dictation's device.
std::string recording_mic_device(const config::RecordingConfig& recording, const std::string& dictation_device);

runtime::Task<Status> start_recording(SharedState state, SharedContext ctx, std::optional<std::string> title,
                                      ipc::RecordingOptions options);
// With an expected id, a recording that is not that one (or none) is left
// alone and the stop succeeds.
runtime::Task<Status> stop_recording(SharedContext ctx, std::optional<std::string> expected_id,
                                     recording::RecordingEndReason reason);
runtime::Task<Status> cancel_recording(SharedContext ctx);

// Stops every capture and waits for the writers until `finish` has passed,
// then closes the late one's capture and waits `close` more. Never fails.
runtime::Task<std::vector<recording::TrackEnd>> finish_tracks(Recorder& recorder, std::vector<RecordingTrack>& tracks,
                                                              std::chrono::seconds finish, std::chrono::seconds close,
                                                              std::shared_ptr<std::atomic<bool>> stopping);

// Removes the folder with everything in it; a failure is logged.
runtime::Task<void> delete_recording_dir(runtime::BlockingPool& pool, std::filesystem::path dir);

}  // namespace parlox::daemon
