/*
 * Builds the recorder and the real seams it runs on: the clock, the free-space probe, the
 * system-source lookup and the track opener. It also manages the recorder's tasks. spawn_worker
 * wraps the processing worker so that its end is reported through a one-shot, take_worker hands
 * that handle over, and stop runs the shutdown before it aborts and joins what is left. The
 * starting folder and the worker handle each have their own mutex.
 */
#include "daemon/recording/recorder.hpp"

#include <exception>

#include "audio/device.hpp"
#include "daemon/recording/shutdown.hpp"
#include "recording/store.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {

namespace {

class SteadyRecorderClock final : public RecorderClock {
public:
    // Reading and sleeping use the same steady clock, so a change of the wall time does not move a
    // deadline.
    RecorderTime now() const override { return std::chrono::steady_clock::now(); }
    runtime::Task<void> sleep_until(RecorderTime t) override { return runtime::sleep_until(t); }
};

// Tells the shutdown how the worker ended: by itself, by its abort, or by a
// fault.
runtime::Task<void> watched_worker(runtime::Task<void> body, runtime::OneShotSender<WorkerEnd> said) {
    std::exception_ptr thrown;
    try {
        co_await std::move(body);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (!thrown) {
        said.send(WorkerEnd{});
        co_return;
    }
    // An abort arrives as an exception too, so it has to be told apart from a real fault.
    if (runtime::is_abort(thrown)) {
        said.send(WorkerEnd{WorkerEnd::Kind::Aborted, {}});
    } else {
        said.send(WorkerEnd{WorkerEnd::Kind::Failed, runtime::exception_what(thrown)});
    }
    // Thrown on once it is reported, so the task still ends with its abort or fault and not as if
    // it had returned.
    std::rethrow_exception(thrown);
}

}  // namespace

std::shared_ptr<RecorderClock> steady_recorder_clock() { return std::make_shared<SteadyRecorderClock>(); }

// Unset, blank and "default" in any case give the default source, and " NONE " turns the track
// off. Other text is kept as a device name, trimmed but with its case unchanged.
SystemSourceChoice system_source_choice(const std::optional<std::string>& configured) {
    const std::string_view text = configured ? utf8::trim(*configured) : std::string_view();
    if (text.empty() || utf8::equals_ascii_nocase(text, "default")) return {};
    if (utf8::equals_ascii_nocase(text, "none")) return {SystemSourceChoice::Kind::None, {}};
    return {SystemSourceChoice::Kind::Named, std::string(text)};
}

SystemSourceLookup system_source_lookup(std::shared_ptr<audio::AudioDevices> devices) {
    return [devices = std::move(devices)](const SystemSourceChoice& choice) {
        switch (choice.kind) {
            case SystemSourceChoice::Kind::None: return recording::SystemSource::off();
            case SystemSourceChoice::Kind::Named: return recording::SystemSource::device(choice.name, false);
            // Only the default choice goes on to ask the devices; the other two return without
            // touching them.
            case SystemSourceChoice::Kind::Default: break;
        }
        auto found = devices->system_audio_source(false);
        // A failed query is handed on as a failed source, which keeps it distinct from a track
        // that was turned off.
        if (!found) return recording::SystemSource::failed(std::move(found.error()));
        return recording::SystemSource::device(std::move(*found), true);
    };
}

TrackOpener track_opener(std::shared_ptr<audio::AudioDevices> devices) {
    // The captured `devices` belongs to the function object, not to the coroutine's frame, so the
    // opener must outlive the tasks it returns.
    return [devices = std::move(devices)](TrackOpenRequest r) -> runtime::Task<Result<recording::OpenedTracks>> {
        recording::TrackRuntime rt{*r.group, *r.pool, devices};
        auto opening = recording::open_tracks(std::move(rt), std::move(r.folder), std::move(r.mic_device),
                                              std::move(r.system), r.vad, std::move(r.mic));
        auto opened = co_await std::move(opening);
        co_return opened;
    };
}

RecorderSeams default_recorder_seams(std::shared_ptr<audio::AudioDevices> devices) {
    // A null pointer selects the process's own audio devices, shared by the lookup and the opener.
    if (!devices) devices = audio::process_audio_devices();
    return RecorderSeams{
        .free_space_probe = [](const std::filesystem::path& p) { return recording::free_space(p); },
        .find_system_source = system_source_lookup(devices),
        .open_tracks = track_opener(devices),
        .clock = steady_recorder_clock(),
    };
}

Recorder::Recorder(runtime::Executor ex, runtime::BlockingPool& pool, RecorderSeams seams)
    : ex_(ex), pool_(pool), seams_(std::move(seams)), tasks_(ex, "recorder") {
    // clock() dereferences this pointer without a check, so a missing clock is filled in here.
    if (!seams_.clock) seams_.clock = steady_recorder_clock();
}

Recorder::~Recorder() = default;

runtime::Task<void> Recorder::stop(runtime::Deadline deadline) {
    // Runs before the aborts below, so the shutdown meets the worker and the writers while they
    // can still end in their own way.
    co_await shutdown_recording(*this);
    // A recording the shutdown could not take (a start still holding the
    // slot) is left to recovery: its writers finish their files as they end.
    if (slot) {
        slot->disk_watch_stop.send(true);
        slot->stopping->store(true);
        for (auto& t : slot->tracks) t.watcher.abort();
    }
    tasks_.abort_all();
    tasks_.close();
    co_await tasks_.join(deadline);
}

void Recorder::set_starting_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(starting_mutex_);
    starting_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> Recorder::starting_dir() const {
    std::lock_guard lock(starting_mutex_);
    // Returns a copy made under the lock, so no caller keeps a reference into the guarded field.
    return starting_dir_;
}

void Recorder::spawn_worker(runtime::Task<void> body) {
    auto [said, ended] = runtime::make_oneshot<WorkerEnd>();
    auto member = tasks_.spawn_member("recording worker", watched_worker(std::move(body), std::move(said)));
    // When the group refuses the task, `worker_` stays as it was and there is no handle to wait
    // on.
    if (!member) return;
    std::lock_guard lock(worker_mutex_);
    worker_ = WorkerHandle{*member, std::move(ended)};
}

std::optional<WorkerHandle> Recorder::take_worker() {
    std::lock_guard lock(worker_mutex_);
    // Empties the field, so a second call gets none until another worker is spawned.
    return std::exchange(worker_, std::nullopt);
}

}  // namespace parlox::daemon
