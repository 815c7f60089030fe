#pragma once

// The recorder's end: the worker stopped within a limit and its interrupted
// job put back on disk so that the next start resumes it, a running recording
// saved to be transcribed then, and a start that wrote no audio removed. The
// termination signals and the restart for a profile switch both end here.

#include <chrono>
#include <filesystem>
#include <functional>

#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

class Recorder;
struct DaemonContext;

inline constexpr std::chrono::seconds kWorkerStopLimit{2};
inline constexpr std::chrono::seconds kShutdownSlotLimit{12};
inline constexpr std::chrono::seconds kShutdownFinishLimit{3};
inline constexpr std::chrono::seconds kShutdownCloseLimit{1};

// Every failure is logged; never fails.
runtime::Task<void> shutdown_recording(Recorder& recorder);

// A `processing` record with attempts counted gets one back: true when it
// was written. Blocking.
Result<bool> give_back_attempt(const std::filesystem::path& folder);
// A `processing` record that waits for the network goes back to `waiting`.
// Blocking.
Status put_back_to_waiting(const std::filesystem::path& folder);
// Whether either track file holds more than its header. Blocking.
bool has_recorded_audio(const std::filesystem::path& folder);

// For a thread that is about to replace the process: runs the recorder's
// shutdown on the loop and waits for it, at most `limit`.
std::function<void()> blocking_recording_shutdown(std::weak_ptr<DaemonContext> ctx, std::chrono::seconds limit);

}  // namespace parlox::daemon
