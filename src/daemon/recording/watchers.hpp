#pragma once

// What guards a running recording while nobody looks at it: the disk watcher
// (free space and the duration limit), one watcher per track (a track that
// ends before the stop), and the microphone's silence and quality notices.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/recording/recorder.hpp"
#include "recording/record.hpp"
#include "recording/tracks.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

inline constexpr std::chrono::seconds kDiskWatchInterval{60};
inline constexpr std::chrono::seconds kFreeSpaceQueryLimit{5};
inline constexpr std::uint64_t kRecordedBytesPerSecond = 32'000;
inline constexpr std::uint64_t kBudgetBytesPerMinute = 5'760'000;
inline constexpr std::uint64_t kDiskWarnBytes = 172'800'000;
inline constexpr std::uint64_t kDiskStopBytes = 11'520'000;

// A free-space query's answer, or the text of its thread's failure.
using FreeSpaceAnswer = std::expected<Result<std::uint64_t>, std::string>;
// Runs `probe` on the pool without waiting for it; the answer comes through
// the receiver, so a caller can give up on a file system that hangs.
runtime::OneShotReceiver<FreeSpaceAnswer> start_free_space_query(runtime::BlockingPool& pool, FreeSpaceProbe probe,
                                                                 std::filesystem::path dir);
// `free` less what the recording's seconds so far took, 0 at the least.
std::uint64_t effective_free_bytes(std::uint64_t free, std::uint64_t recorded_secs);

// An error text inside a notice: its first 200 characters and "...".
std::string notice_cut(std::string_view text);

// "microphone", "system audio".
std::string_view track_display_name(recording::TrackChannel kind);

// A notice titled "parlox" for 2 s, when notices are on.
void recorder_notice(const DaemonContext& ctx, std::string body);

// True when an error of the chain is "no space left" or "quota exceeded".
bool is_disk_full(const Error& error);

// Runs until the limit or a nearly full disk stops the recording (through
// stop_recording), or until it is aborted. `max_minutes` 0 counts as 1.
runtime::Task<void> disk_watch(SharedContext ctx, std::string id, std::filesystem::path dir,
                               std::uint32_t max_minutes, std::chrono::seconds interval = kDiskWatchInterval);

// stop_recording for a limit, with the report of a stop that failed.
runtime::Task<void> stop_for_limit(SharedContext ctx, std::string id,
                                   recording::RecordingEndReason reason);

struct TrackWatch {
    std::string id;
    runtime::OneShotReceiver<recording::TrackWriterOutcome> writer;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::shared_ptr<std::atomic<bool>> ended_early;
    recording::TrackChannel kind = recording::TrackChannel::Mic;
    bool notify = true;
};

// The writer's outcome, once it ends; a track that ends before the stop is
// marked and reported.
runtime::Task<recording::TrackWriterOutcome> track_watch(TrackWatch watch, notify::Notifier* notifier);

// The last gap a recording told the user of: a sound server that restarts
// breaks both tracks at once, and that is one notice.
struct GapNotices {
    std::optional<std::chrono::steady_clock::time_point> last_back;
};

// Until the capture's thread ends: a notice for each gap of the track in
// which its stream was lost, unless the other track's gap of the same
// outage was told already. The record gets its notes at the stop.
runtime::Task<void> gap_watch(SharedContext ctx, std::string id, recording::TrackChannel kind,
                              runtime::Receiver<audio::CaptureGap> gaps, std::shared_ptr<GapNotices> told);

void mic_silence_notice(std::string_view id, unsigned minutes, bool notify, notify::Notifier* notifier);

// The microphone writer's two callbacks for this recording.
recording::MicMonitorSettings mic_monitor_settings(std::string id, bool notify, notify::Notifier* notifier,
                                                   std::shared_ptr<recording::SystemActivity> activity);

}  // namespace parlox::daemon
