#pragma once

// The meeting recorder of the daemon: the running recording in its slot, the
// registry with its published status and job queue, the seams a start goes
// through, and the task group that owns the track writers, the watchers and
// the processing worker.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/choices.hpp"
#include "daemon/recording/recorder_clock.hpp"
#include "daemon/recording/registry.hpp"
#include "recording/record.hpp"
#include "recording/tracks.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"

namespace parlox::audio {
class AudioDevices;
}

namespace parlox::daemon {

// Free bytes on the file system that holds a folder. Blocks.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// `[recording] system_device` as the start reads it.
struct SystemSourceChoice {
    enum class Kind { Default, None, Named };
    Kind kind = Kind::Default;
    std::string name;  // Named
};
SystemSourceChoice system_source_choice(const std::optional<std::string>& configured);

// Finds the system track's source for a choice. Blocks.
using SystemSourceLookup = std::function<recording::SystemSource(const SystemSourceChoice&)>;
// The real lookup: the default output's monitor through `devices`.
SystemSourceLookup system_source_lookup(std::shared_ptr<audio::AudioDevices> devices);

struct TrackOpenRequest {
    runtime::TaskGroup* group = nullptr;
    runtime::BlockingPool* pool = nullptr;
    std::filesystem::path folder;
    std::string mic_device;
    recording::SystemSource system;
    config::VadKind vad = config::VadKind::Earshot;
    recording::MicMonitorSettings mic;
};
// Opens a recording's tracks; on the loop.
using TrackOpener = std::function<runtime::Task<Result<recording::OpenedTracks>>(TrackOpenRequest)>;
TrackOpener track_opener(std::shared_ptr<audio::AudioDevices> devices);

struct RecorderSeams {
    FreeSpaceProbe free_space_probe;
    SystemSourceLookup find_system_source;
    TrackOpener open_tracks;
    std::shared_ptr<RecorderClock> clock;
};
// The real ones, over `devices` and the store's free-space reading.
RecorderSeams default_recorder_seams(std::shared_ptr<audio::AudioDevices> devices);

// One track of the running recording: its capture and the handle of its
// watcher, which itself waits for the writer.
struct RecordingTrack {
    runtime::TaskHandle<recording::TrackWriterOutcome> watcher;
    std::shared_ptr<std::atomic<bool>> ended_early;
    std::optional<audio::CaptureHandle> capture;
    recording::TrackChannel kind = recording::TrackChannel::Mic;
    // Where the capture lost its stream; complete once the writer ended.
    std::shared_ptr<const audio::CaptureGapLog> gaps;
};

struct ActiveRecording {
    std::vector<RecordingTrack> tracks;  // microphone first
    recording::RecordingMeta meta;
    std::filesystem::path dir;
    recording::Clock::time_point started;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    // Set to end the disk watcher, a task of the recorder's group.
    runtime::Watch<bool> disk_watch_stop{false};
};

// How the processing worker's task ended, as the shutdown reads it.
struct WorkerEnd {
    enum class Kind { Returned, Aborted, Failed };
    Kind kind = Kind::Returned;
    std::string error;  // Failed: what it threw
};
// The running worker: its task, to abort, and the word of its end.
struct WorkerHandle {
    runtime::TaskGroup::Member task;
    runtime::OneShotReceiver<WorkerEnd> ended;
};

class Recorder : public runtime::Subsystem {
public:
    Recorder(runtime::Executor ex, runtime::BlockingPool& pool, RecorderSeams seams);
    ~Recorder() override;

    std::string_view subsystem_name() const override { return "meeting recorder"; }
    // The recorder's shutdown (what the next start needs is left on disk),
    // then the rest of its tasks aborted and awaited until `deadline`.
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    RecordingBook& book() { return book_; }
    const RecordingBook& book() const { return book_; }
    RecorderClock& clock() { return *seams_.clock; }
    const RecorderSeams& seams() const { return seams_; }
    runtime::TaskGroup& tasks() { return tasks_; }
    runtime::BlockingPool& pool() { return pool_; }
    runtime::Executor executor() const { return ex_; }

    // The recording slot: the running recording, taken under `slot_lock`.
    runtime::AsyncMutex slot_lock;
    std::optional<ActiveRecording> slot;

    // Not idle enough for a restart: the registry is held elsewhere, a
    // recording is current, or a start or stop holds the slot (a start keeps
    // it while it opens the devices). The recovery's scan holds the slot too,
    // without changing a recording: it does not count. Never waits.
    bool busy() const { return book_.busy() || slot_changes_.load() > 0; }

    // Held by a start, stop or cancel for as long as it holds the slot.
    class SlotChange {
    public:
        explicit SlotChange(Recorder& r) : r_(r) { r_.slot_changes_.fetch_add(1); }
        ~SlotChange() { r_.slot_changes_.fetch_sub(1); }
        SlotChange(const SlotChange&) = delete;
        SlotChange& operator=(const SlotChange&) = delete;

    private:
        Recorder& r_;
    };

    std::atomic<bool> shutting_down{false};
    void set_starting_dir(std::optional<std::filesystem::path> dir);
    std::optional<std::filesystem::path> starting_dir() const;

    // Starts the processing worker in the recorder's tasks, its handle in
    // the slot the shutdown takes it from.
    void spawn_worker(runtime::Task<void> body);
    std::optional<WorkerHandle> take_worker();

private:
    runtime::Executor ex_;
    runtime::BlockingPool& pool_;
    RecorderSeams seams_;
    RecordingBook book_;
    runtime::TaskGroup tasks_;
    mutable std::mutex starting_mutex_;
    std::optional<std::filesystem::path> starting_dir_;
    std::mutex worker_mutex_;
    std::optional<WorkerHandle> worker_;
    std::atomic<int> slot_changes_{0};
};

}  // namespace parlox::daemon
