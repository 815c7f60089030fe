/*
 * Starts, stops and cancels a recording. A start holds the slot lock while it checks the disk,
 * creates the folder, saves a first record, opens the devices and spawns the watchers; only then
 * does it fill the slot and the book. A stop or a cancel empties the slot under the lock and does
 * the slow rest without it. Both wait for the tracks through the same helper; the stop then saves
 * the record and queues it for processing, while the cancel deletes the folder. File work goes to
 * the blocking pool, and once a folder exists, a start that fails deletes it.
 */
#include "daemon/recording/start_stop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <system_error>

#include "config/choices.hpp"
#include "daemon/agent/recording_hold.hpp"
#include "daemon/agent/speech.hpp"
#include "daemon/recording/blocking_step.hpp"
#include "daemon/recording/record_rewrite.hpp"
#include "daemon/recording/watchers.hpp"
#include "daemon/speak.hpp"
#include "log/log.hpp"
#include "recording/recording_options.hpp"
#include "recording/store.hpp"
#include "runtime/blocking.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kRecordingStartStopLog = "parloxd::recording";

using recording::RecordingEndReason;
using recording::RecordingMeta;
using recording::RecordingPhase;
using recording::TrackChannel;

// The watcher's outcome, or none when `until` came first.
runtime::Task<std::optional<Result<recording::TrackWriterOutcome>>> join_until(
    RecorderClock& clock, runtime::TaskHandle<recording::TrackWriterOutcome> handle, RecorderTime until) {
    // A finished watcher is joined without the race. Otherwise a deadline already past could win
    // against a result that is there.
    if (handle.is_finished()) {
        auto done = co_await handle.join();
        co_return std::optional<Result<recording::TrackWriterOutcome>>(std::move(done));
    }
    auto racing = runtime::race(handle.join(), clock.sleep_until(until));
    auto won = co_await std::move(racing);
    if (won.index() == 1) co_return std::nullopt;
    co_return std::optional<Result<recording::TrackWriterOutcome>>(std::move(std::get<0>(won)));
}

// Closing a capture may block on its device: on the pool, not awaited.
void close_capture(runtime::BlockingPool& pool, RecordingTrack& track) {
    // May be called twice for a track: the first call empties the optional, so the second returns
    // here.
    if (!track.capture) return;
    // The capture moves into the posted function, which keeps it alive until the device has
    // closed, even if the track is gone by then.
    pool.post([capture = std::move(*track.capture)](std::stop_token) mutable { (void)capture.stop_blocking(); });
    track.capture.reset();
}

// A watcher task that failed is turned into a failed track, so callers handle one kind of error
// instead of two.
recording::TrackWriterOutcome outcome_of(Result<recording::TrackWriterOutcome> joined) {
    if (!joined) {
        Error e("writer task failed: " + joined.error().full_text());
        return std::unexpected(std::move(e));
    }
    return std::move(*joined);
}

// Written before the devices are open. Once they are, the start replaces these entries with the
// tracks that were really opened.
recording::TrackMeta planned_track(TrackChannel kind, std::string device) {
    recording::TrackMeta t;
    t.kind = kind;
    t.file = kind == TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
    t.device = std::move(device);
    return t;
}

Status save(const std::filesystem::path& dir, const RecordingMeta& meta) { return recording::save_meta(dir, meta); }

// Folder and record are taken by value: they live in this coroutine's frame while the pool works
// on them, whatever the caller does with its own.
runtime::Task<Status> save_on_pool(runtime::BlockingPool& pool, std::filesystem::path dir, RecordingMeta meta) {
    auto saved = co_await blocking_step(pool, "recording bookkeeping panicked",
                                        [&dir, &meta] { return save(dir, meta); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::move(*saved);
}

// Clears the starting folder however the start ends.
struct StartingDir {
    // Shutdown reads this folder when it cannot get the slot, to decide whether a start left
    // anything worth keeping. The destructor also runs on the early returns.
    Recorder& recorder;
    explicit StartingDir(Recorder& r, std::filesystem::path dir) : recorder(r) { r.set_starting_dir(std::move(dir)); }
    ~StartingDir() { recorder.set_starting_dir(std::nullopt); }
    StartingDir(const StartingDir&) = delete;
    StartingDir& operator=(const StartingDir&) = delete;
};

// The free-space check of a start: only too little space refuses it.
runtime::Task<Status> check_free_space(Recorder& recorder, const std::filesystem::path& root) {
    auto query = start_free_space_query(recorder.pool(), recorder.seams().free_space_probe, root);
    RecorderClock& clock = recorder.clock();
    // The answer is unwrapped layer by layer below: no value within the limit, a sender gone
    // without a value, a probe that threw, and last the probe's own error. Each of them is logged
    // and lets the start go on.
    auto got = co_await recv_until(clock, query, clock.now() + kStartFreeSpaceLimit);
    if (!got) {
        log::warn(kRecordingStartStopLog, "reading the free space in {} took over {} s; starting without the check", root.string(),
                  kStartFreeSpaceLimit.count());
        co_return Status{};
    }
    if (!*got) {
        log::warn(kRecordingStartStopLog, "free space check panicked: the check ended without an answer");
        co_return Status{};
    }
    if (!**got) {
        log::warn(kRecordingStartStopLog, "free space check panicked: {}", (**got).error());
        co_return Status{};
    }
    const Result<std::uint64_t>& answer = ***got;
    if (!answer) {
        log::warn(kRecordingStartStopLog, "could not read the free space in {}: {}", root.string(), answer.error().full_text());
        co_return Status{};
    }
    // Strictly less: exactly the minimum is enough. The message divides by 1000000 and drops the
    // rest, so 512345678 bytes read as 512 MB.
    if (*answer < kMinStartFreeBytes) {
        co_return fail(fmt::format(
            "not enough free disk space to record: {} MB free in {}, and a recording needs {} MB (about 10 minutes plus "
            "room to transcribe them)",
            *answer / 1'000'000, root.string(), kMinStartFreeBytes / 1'000'000));
    }
    co_return Status{};
}

// The value is read before each wait, so a flag that was set before the subscription ends this at
// once.
runtime::Task<void> when_set(runtime::Watch<bool> flag) {
    auto seen = flag.subscribe();
    while (!seen.get()) co_await seen.changed();
}

// `body` until it ends or `stop` is set.
runtime::Task<void> until_stopped(runtime::Task<void> body, runtime::Watch<bool> stop) {
    auto racing = runtime::race(std::move(body), when_set(std::move(stop)));
    (void)co_await std::move(racing);
}

std::string language_text(const std::optional<std::string>& l) { return l.value_or(""); }

// The end of a recording lets held agent replies go: the speech task looks again.
void set_meeting_recording(DaemonContext& ctx, bool on) {
    // Stored before the wake, so that the speech task finds the new value when it looks.
    ctx.meeting_recording.store(on);
    if (!on) wake_agent_speech(ctx);
}

}  // namespace

std::string_view end_reason_log_name(RecordingEndReason r) {
    // Without a default, a compiler that warns about switches can point out a reason added later.
    // The return below covers a value outside the enum.
    switch (r) {
        case RecordingEndReason::Stopped: return "Stopped";
        case RecordingEndReason::MaxDuration: return "MaxDuration";
        case RecordingEndReason::Shutdown: return "Shutdown";
        case RecordingEndReason::Recovered: return "Recovered";
        case RecordingEndReason::DiskFull: return "DiskFull";
    }
    return "Stopped";
}

// The recording's own device wins over the dictation one, but blank text counts as unset: " USB
// Mic " gives "USB Mic", and "  " gives the dictation device.
std::string recording_mic_device(const config::RecordingConfig& recording, const std::string& dictation_device) {
    if (recording.mic_device) {
        const std::string_view t = utf8::trim(*recording.mic_device);
        if (!t.empty()) return std::string(t);
    }
    return dictation_device;
}

// Failures are logged and not returned, so a caller that is cleaning up reports its own error. A
// folder that does not exist is no failure, as remove_all then removes nothing.
runtime::Task<void> delete_recording_dir(runtime::BlockingPool& pool, std::filesystem::path dir) {
    auto removed = co_await blocking_step(pool, "the delete panicked", [&dir]() -> Status {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec) return std::unexpected(Error("failed to delete " + dir.string()).with_cause(ec.message()));
        return {};
    });
    if (!removed) {
        log::warn(kRecordingStartStopLog, "failed to delete recording folder: {}", removed.error().full_text());
    } else if (!*removed) {
        log::warn(kRecordingStartStopLog, "failed to delete recording folder: {}", removed->error().full_text());
    }
}

// Gives one end for each track, in the order of the tracks. The caller keeps `tracks` alive until
// this is done, since they are held by reference across the waits.
runtime::Task<std::vector<recording::TrackEnd>> finish_tracks(Recorder& recorder, std::vector<RecordingTrack>& tracks,
                                                              std::chrono::seconds finish, std::chrono::seconds close,
                                                              std::shared_ptr<std::atomic<bool>> stopping) {
    // The flag is set before any capture is asked to stop, so a watcher that sees its track end
    // can tell a wanted stop from a lost device.
    stopping->store(true, std::memory_order_relaxed);
    // All captures are asked before the first wait, so they wind down side by side within one
    // deadline.
    for (auto& t : tracks) {
        if (t.capture) t.capture->request_stop();
    }
    RecorderClock& clock = recorder.clock();
    const RecorderTime deadline = clock.now() + finish;
    std::vector<recording::TrackEnd> ends;
    for (auto& t : tracks) {
        bool timed_out = false;
        std::optional<recording::TrackWriterOutcome> outcome;
        // The deadline is common to the tracks. If the first one used it up, a later one that has
        // finished still gives its result at once, and one that has not goes straight on to the
        // close.
        auto got = co_await join_until(clock, t.watcher, deadline);
        if (!got) {
            log::warn(kRecordingStartStopLog, "the {} track did not finish writing in {} s; closing its capture",
                      recording::wire_name(t.kind), finish.count());
            // Closing the capture may free a writer that is stuck on its device, so the watcher
            // gets one more, shorter wait, counted from now.
            close_capture(recorder.pool(), t);
            got = co_await join_until(clock, t.watcher, clock.now() + close);
        }
        if (got) {
            outcome.emplace(outcome_of(std::move(*got)));
        } else {
            outcome.emplace(fail("the track was still being written after the stop"));
            timed_out = true;
        }
        // Does nothing when the capture was already closed after the timeout above.
        close_capture(recorder.pool(), t);
        // Taken after the waits, so that gaps and an early end noted while the track wound down
        // are included. A track without a flag or a gap log gives false and an empty list.
        ends.push_back(recording::TrackEnd{std::move(*outcome), t.kind, timed_out,
                                           t.ended_early && t.ended_early->load(std::memory_order_relaxed),
                                           t.gaps ? t.gaps->all() : std::vector<audio::CaptureGap>{}});
    }
    co_return ends;
}

runtime::Task<Status> start_recording(SharedState, SharedContext ctx, std::optional<std::string> title,
                                      ipc::RecordingOptions options) {
    Recorder& recorder = *ctx->recorder;
    // Held through the whole start: a second start waits here and then finds the slot filled, and
    // a stop waits until there is a complete recording to take.
    auto slot_guard = co_await recorder.slot_lock.lock();
    const Recorder::SlotChange changing(recorder);
    // Tested after the lock is gained, because shutdown may have begun while this start was
    // waiting for it.
    if (recorder.shutting_down.load()) co_return fail("the daemon is shutting down");
    if (recorder.slot) co_return fail("a recording is already in progress (" + recorder.slot->meta.id + ")");

    // No agent talks into the recording: a reply being said is cut, and new
    // ones wait while the start runs (the running recording holds them then).
    const RecordingHold hold = hold_replies_for_recording(ctx);

    const config::RecordingConfig settings = config::recording_config(ctx->config);
    const auto root = recording::recordings_root(settings.dir, ctx->env);
    // Without a data folder there is nowhere of this user's own to record to.
    if (!root) co_return std::unexpected(recording::no_recordings_root());
    if (title) {
        const std::string_view t = utf8::trim(*title);
        // A title of blanks becomes none. The new string is built before the old one is replaced,
        // as the trimmed text still points into it.
        title = t.empty() ? std::nullopt : std::optional<std::string>(t);
    }

    // Comes before the folder is created, so a refusal leaves nothing to clean up.
    auto checked = co_await check_free_space(recorder, *root);
    if (!checked) co_return checked;

    const recording::Time started_at = recording::Time::local(std::chrono::system_clock::now());
    auto created = co_await blocking_step(recorder.pool(), "recording bookkeeping panicked",
                                          [&] { return recording::create_recording_dir(*root, started_at, title); });
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (!*created) co_return std::unexpected(std::move(created->error()));
    const std::filesystem::path dir = (*created)->folder;
    const std::string id = (*created)->id;
    // From here on a folder exists, and the failing returns below delete it before they leave.
    StartingDir starting(recorder, dir);

    const std::string mic_device =
        recording_mic_device(settings, ctx->dictation_device.value_or(ctx->config.audio.device));
    const SystemSourceChoice choice = system_source_choice(settings.system_device);
    auto looked_up = co_await blocking_step(recorder.pool(), "system source lookup panicked",
                                            [&] { return recorder.seams().find_system_source(choice); });
    // A failed lookup does not end the start; it becomes a source in the failed state, and the mic
    // can still be recorded.
    recording::SystemSource system =
        looked_up ? std::move(*looked_up) : recording::SystemSource::failed(std::move(looked_up.error()));

    RecordingMeta meta = recording::new_recording_meta(id, title, started_at, options, ctx->config);
    meta.tracks.push_back(planned_track(TrackChannel::Mic, mic_device));
    if (system.kind == recording::SystemSource::Kind::Device) {
        meta.tracks.push_back(planned_track(TrackChannel::System, system.name));
    }
    // The record is on disk before a device is opened, so a start that is cut off leaves a folder
    // that tells what it was.
    if (auto saved = co_await save_on_pool(recorder.pool(), dir, meta); !saved) {
        co_await delete_recording_dir(recorder.pool(), dir);
        co_return saved;
    }

    // The common zero of the recording: the system activity counts from it, and the track summary
    // at the end gets the same point.
    const recording::Clock::time_point started = recording::Clock::now();
    auto activity = std::make_shared<recording::SystemActivity>(started);
    notify::Notifier* notifier = ctx->notifier.get();
    TrackOpenRequest request{&recorder.tasks(), &recorder.pool(), dir, mic_device, system,
                             config::vad_kind(ctx->config.audio),
                             mic_monitor_settings(id, ctx->notify, notifier, activity)};
    std::optional<Result<recording::OpenedTracks>> opened;
    std::exception_ptr thrown;
    // The exception is only noted here and turned into an error below, because the cleanup has to
    // await and C++ allows no co_await inside a catch block.
    try {
        auto opening = recorder.seams().open_tracks(std::move(request));
        auto value = co_await std::move(opening);
        opened.emplace(std::move(value));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) opened.emplace(fail("audio start panicked"));
    if (!*opened) {
        co_await delete_recording_dir(recorder.pool(), dir);
        co_return std::unexpected(std::move(opened->error()));
    }
    recording::OpenedTracks tracks = std::move(**opened);

    ActiveRecording active;
    active.dir = dir;
    active.started = started;
    // One set of notices for all captures, shared by their gap watches.
    auto told = std::make_shared<GapNotices>();
    for (auto& capture : tracks.captures) {
        // The watcher shares the stop flag with `active`, which is how finish_tracks reaches it
        // later.
        TrackWatch watch{id, std::move(capture.writer), active.stopping, capture.ended_early, capture.kind, ctx->notify};
        RecordingTrack track;
        track.watcher = runtime::spawn_task(recorder.executor(), "track watcher", track_watch(std::move(watch), notifier));
        track.ended_early = capture.ended_early;
        // The gap log and the gap events are taken from the capture before it moves into the track
        // below.
        track.gaps = capture.capture.gap_log();
        if (auto gaps = capture.capture.take_gap_events()) {
            recorder.tasks().spawn("gap watch", gap_watch(ctx, id, capture.kind, std::move(*gaps), told));
        }
        track.capture.emplace(std::move(capture.capture));
        track.kind = capture.kind;
        active.tracks.push_back(std::move(track));
    }
    // What was opened replaces what was planned; the system track may be missing now.
    meta.tracks = tracks.tracks;
    if (tracks.system_note) {
        log::warn(kRecordingStartStopLog, "recording {}: system audio unavailable, recording the mic only: {}", id, *tracks.system_note);
        // The reason is kept in the record as well as in the notice, so it can still be found
        // later.
        meta.errors.push_back("System audio unavailable, recorded the mic only: " + *tracks.system_note);
    }
    // The devices are already running, so a failed save has to finish the tracks before the folder
    // is deleted. Otherwise the writers would still be working in it.
    if (auto saved = co_await save_on_pool(recorder.pool(), dir, meta); !saved) {
        (void)co_await finish_tracks(recorder, active.tracks, kTrackFinishLimit, kCaptureCloseLimit, active.stopping);
        co_await delete_recording_dir(recorder.pool(), dir);
        co_return saved;
    }

    // In the recorder's group, so that its shutdown also ends a watcher that
    // is stopping the recording itself.
    recorder.tasks().spawn("disk watch", until_stopped(disk_watch(ctx, id, dir, settings.max_duration_minutes),
                                                       active.disk_watch_stop));
    // Built while `meta` is still whole; the next lines move it away.
    const ProcessingJob job = job_from_meta(dir, meta);
    log::info(kRecordingStartStopLog, "recording {} writing to {} (mic in {}, system audio in {})", id, dir.string(),
              language_text(meta.mic_language), language_text(meta.system_language));
    active.meta = std::move(meta);
    recorder.slot.emplace(std::move(active));
    recorder.book().set_recording(job);
    // Set while `hold` still lives, so there is no moment between the two in which a reply could
    // be spoken.
    set_meeting_recording(*ctx, true);
    // Slot, book and flag agree by now, so a waiting stop or cancel may go on.
    slot_guard.release();

    // A start without system audio by choice says so rather than claim both.
    if (system.kind == recording::SystemSource::Kind::Off) {
        recorder_notice(*ctx, "Recording your mic (system audio is off)");
    } else {
        recorder_notice(*ctx, "Recording your mic and system audio");
    }
    if (tracks.system_note) {
        recorder_notice(*ctx, "System audio unavailable, recording your mic only: " + notice_cut(*tracks.system_note));
    }
    co_return Status{};
}

runtime::Task<Status> stop_recording(SharedContext ctx, std::optional<std::string> expected_id,
                                     RecordingEndReason reason) {
    Recorder& recorder = *ctx->recorder;
    std::optional<ActiveRecording> active;
    {
        auto slot_guard = co_await recorder.slot_lock.lock();
        const Recorder::SlotChange changing(recorder);
        // A caller that names a recording only wants that one ended, so one that is already gone
        // counts as success. A caller without a name is told that nothing was running.
        if (!recorder.slot) {
            if (!expected_id) co_return fail("no recording is in progress");
            co_return Status{};
        }
        // A late stop for recording A must not end recording B, which has started since.
        if (expected_id && *expected_id != recorder.slot->meta.id) co_return Status{};
        // Emptying the slot under the lock gives the recording to one caller; a second stop or a
        // cancel finds it gone. The slow part runs after the lock is released.
        active = std::exchange(recorder.slot, std::nullopt);
    }
    // With these two reasons the stop may be running inside the disk watch itself. Setting the
    // flag would end the race in until_stopped and drop this stop halfway.
    if (reason != RecordingEndReason::MaxDuration && reason != RecordingEndReason::DiskFull) active->disk_watch_stop.send(true);
    auto ends = co_await finish_tracks(recorder, active->tracks, kTrackFinishLimit, kCaptureCloseLimit, active->stopping);

    RecordingMeta meta = std::move(active->meta);
    const std::string id = meta.id;
    const std::filesystem::path dir = active->dir;
    const auto started = active->started;
    // The summary fills the record first, then the repair works on the tracks whose writers
    // failed. If the step itself fails, the stop still goes on to save the record.
    auto summed = co_await blocking_step(recorder.pool(), "recording bookkeeping panicked", [&] {
        recording::track_end_summary(meta, started, ends);
        recording::repair_failed_tracks(dir, meta, ends);
        return true;
    });
    if (!summed) log::warn(kRecordingStartStopLog, "recording {}: {}", id, summed.error().full_text());
    meta.ended_at = recording::Time::local(std::chrono::system_clock::now());
    meta.end_reason = reason;
    meta.status = RecordingPhase::Processing;

    const auto unfinished = recording::unfinished_track_names(ends);
    const auto finish_secs = (kTrackFinishLimit + kCaptureCloseLimit).count();
    // A file that is still being written cannot be processed yet. The record is saved as failed
    // with the command for a retry, and no job is queued.
    if (!unfinished.empty()) {
        const std::string text = fmt::format(
            "{}: the {} track was still being written {} s after the stop; retry with: parlox recording retry {}",
            kNotTranscribedPrefix, fmt::join(unfinished, " and "), finish_secs, id);
        meta.status = RecordingPhase::Failed;
        meta.error = text;
        auto saved = co_await save_on_pool(recorder.pool(), dir, meta);
        recorder.book().clear_recording(id);
        set_meeting_recording(*ctx, false);
        log::error(kRecordingStartStopLog, "recording {}: {}", id, text);
        recorder_notice(*ctx, "Recording: " + notice_cut(text));
        if (!saved) {
            // The job is left empty, so that this record is not taken for one to be processed once
            // it can be written.
            co_return std::unexpected(keep_unwritten_record(ctx, UnwrittenRecord{dir, std::move(meta), std::nullopt}, saved.error()));
        }
        // An error even though the record was saved: the recording has ended, but it will not be
        // transcribed by itself.
        co_return fail(text);
    }

    auto saved = co_await save_on_pool(recorder.pool(), dir, meta);
    // Built before the record may move into the unwritten one, which needs both.
    const ProcessingJob job = job_from_meta(dir, meta);
    recorder.book().clear_recording(id);
    set_meeting_recording(*ctx, false);
    // Nothing is lost to a full disk: the record waits in memory for room.
    if (!saved) co_return std::unexpected(keep_unwritten_record(ctx, UnwrittenRecord{dir, std::move(meta), job}, saved.error()));
    log::info(kRecordingStartStopLog, "recording {} stopped ({})", id, end_reason_log_name(reason));
    // Queued only after the save, so the worker finds a record on disk that is already marked as
    // processing.
    Status queued = recorder.book().enqueue_job(job);
    switch (reason) {
        case RecordingEndReason::MaxDuration:
            recorder_notice(*ctx, fmt::format("Recording stopped at the {} minute limit. Transcribing...",
                                              config::recording_config(ctx->config).max_duration_minutes));
            break;
        case RecordingEndReason::DiskFull:
            recorder_notice(*ctx, "Recording stopped: the disk is almost full. Transcribing...");
            break;
        default: recorder_notice(*ctx, "Recording stopped. Transcribing..."); break;
    }
    // What the queue answered is the result of the stop; the recording itself is saved by now.
    co_return queued;
}

runtime::Task<Status> cancel_recording(SharedContext ctx) {
    Recorder& recorder = *ctx->recorder;
    std::optional<ActiveRecording> active;
    {
        auto slot_guard = co_await recorder.slot_lock.lock();
        const Recorder::SlotChange changing(recorder);
        if (!recorder.slot) co_return fail("no recording is in progress");
        active = std::exchange(recorder.slot, std::nullopt);
    }
    // Unlike in a stop, there is no reason to tell apart here: the disk watch is ended in every
    // case.
    active->disk_watch_stop.send(true);
    (void)co_await finish_tracks(recorder, active->tracks, kTrackFinishLimit, kCaptureCloseLimit, active->stopping);
    // Follows the wait for the tracks, so that the writers have had their time to let go of the
    // files. The outcomes are dropped, as there is no record left to put them in.
    co_await delete_recording_dir(recorder.pool(), active->dir);
    const std::string id = active->meta.id;
    // The book and the flag are cleared even if the delete failed; that failure has been logged.
    recorder.book().clear_recording(id);
    set_meeting_recording(*ctx, false);
    log::info(kRecordingStartStopLog, "recording {} cancelled and deleted", id);
    recorder_notice(*ctx, "Recording cancelled and deleted");
    co_return Status{};
}

}  // namespace parlox::daemon
