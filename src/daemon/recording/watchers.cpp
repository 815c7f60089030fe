/*
 * Watches a running recording and tells the user when something goes wrong. disk_watch wakes at an
 * interval, compares the free space with two thresholds, and ends the recording through
 * stop_for_limit when the disk runs low or the time is up. track_watch waits for a track's writer
 * to end, gap_watch for reports of lost audio, and mic_monitor_settings bundles the callbacks for
 * microphone findings. Problems go to the log whether or not notices are on; a notice needs both
 * the setting and a notifier.
 */
#include "daemon/recording/watchers.hpp"

#include <algorithm>
#include <limits>

#include "daemon/dictation/notices.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/start_stop.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kRecordingWatchersLog = "parloxd::recording";

}  // namespace

// Counts characters, not bytes, and cuts at a character's end, so a multi-byte character is not
// split. A text of 200 characters comes back unchanged; one of 250 becomes its first 200 plus
// "...".
std::string notice_cut(std::string_view text) {
    constexpr std::size_t kLimit = 200;
    if (utf8::char_count(text) <= kLimit) return std::string(text);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kLimit && pos < text.size(); ++n) (void)utf8::next(text, pos);
    return std::string(text.substr(0, pos)) + "...";
}

std::string_view track_display_name(recording::TrackChannel kind) {
    return kind == recording::TrackChannel::Mic ? "microphone" : "system audio";
}

// The body is dropped silently when notices are off or there is no notifier, so anything that must
// leave a trace has to be logged by the caller.
void recorder_notice(const DaemonContext& ctx, std::string body) {
    if (ctx.notify && ctx.notifier) ctx.notifier->notify(std::move(body));
}

bool is_disk_full(const Error& error) {
    // Follows the chain of causes, because the system's error code may sit below errors that wrap
    // it.
    for (const Error* e = &error; e; e = e->cause()) {
        const int code = e->os_error();
        if (code == 28 || code == 122) return true;
    }
    return false;
}

// Runs the probe on a pool thread and hands back the receiving end at once. An exception is sent
// as the outer error of the answer, while a probe that returns an error puts it in the inner
// Result; disk_watch treats the two separately.
runtime::OneShotReceiver<FreeSpaceAnswer> start_free_space_query(runtime::BlockingPool& pool, FreeSpaceProbe probe,
                                                                 std::filesystem::path dir) {
    auto [tx, rx] = runtime::make_oneshot<FreeSpaceAnswer>();
    // Not awaited: a file system that hangs keeps only this thread.
    pool.post([tx = std::move(tx), probe = std::move(probe), dir = std::move(dir)](std::stop_token) mutable {
        try {
            tx.send(FreeSpaceAnswer(probe(dir)));
        } catch (const std::exception& e) {
            tx.send(std::unexpected(std::string(e.what())));
        } catch (...) {
            tx.send(std::unexpected(std::string("unknown exception")));
        }
    });
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
}

// Free space less an estimate of what the recording has written so far, taken from its length.
// Both edges end at 0 instead of wrapping around: a length whose product would overflow, and an
// estimate above the free space, such as 500 bytes free against 600 recorded.
std::uint64_t effective_free_bytes(std::uint64_t free, std::uint64_t recorded_secs) {
    if (recorded_secs > std::numeric_limits<std::uint64_t>::max() / kRecordedBytesPerSecond) return 0;
    const std::uint64_t recorded = recorded_secs * kRecordedBytesPerSecond;
    return free > recorded ? free - recorded : 0;
}

runtime::Task<void> disk_watch(SharedContext ctx, std::string id, std::filesystem::path dir, std::uint32_t max_minutes,
                               std::chrono::seconds interval) {
    Recorder& recorder = *ctx->recorder;
    RecorderClock& clock = recorder.clock();
    // With a limit of 0 the deadline would equal the start, and the first pass would stop the
    // recording at once.
    if (max_minutes == 0) max_minutes = 1;
    const RecorderTime started = clock.now();
    const RecorderTime deadline = started + std::chrono::minutes(max_minutes);
    bool filling_noticed = false;
    bool slow_warned = false;
    std::optional<runtime::OneShotReceiver<FreeSpaceAnswer>> query;
    for (;;) {
        const RecorderTime next = clock.now() + interval;
        // The last sleep is shortened to hit the deadline. With a limit of 1 minute and an
        // interval of 25 s, checks start at 25 s and 50 s; the next would fall at 75 s, so the
        // task sleeps until 60 s and stops the recording.
        if (next >= deadline) {
            co_await clock.sleep_until(deadline);
            log::info(kRecordingWatchersLog, "recording {} reached the {} minute limit, stopping", id, max_minutes);
            co_await stop_for_limit(ctx, id, recording::RecordingEndReason::MaxDuration);
            co_return;
        }
        co_await clock.sleep_until(next);

        // A query still unanswered from an earlier pass is waited on again rather than doubled, so
        // a hanging file system ties up one pool thread per watch, not one more at each interval.
        if (!query) query = start_free_space_query(recorder.pool(), recorder.seams().free_space_probe, dir);
        // The wait is capped at the deadline too, so a slow disk cannot push back the time limit.
        auto got = co_await recv_until(clock, *query, std::min(clock.now() + kFreeSpaceQueryLimit, deadline));
        if (!got) {
            if (!slow_warned) {
                slow_warned = true;
                log::warn(kRecordingWatchersLog,
                          "recording {}: reading the free space in {} takes over {} s; skipping the disk checks until "
                          "it answers",
                          id, dir.string(), kFreeSpaceQueryLimit.count());
            }
            continue;
        }
        // Cleared as soon as something has arrived, even a failure, so that the next pass starts a
        // new query.
        query.reset();
        if (!*got || !**got) continue;  // the query's thread failed: the next pass asks again
        const Result<std::uint64_t>& answer = ***got;
        if (!answer) {
            log::debug(kRecordingWatchersLog, "could not read the free space for recording {}: {}", id, answer.error().full_text());
            continue;
        }
        const std::uint64_t free = *answer;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
        // A negative length must become 0 before the cast, or it would turn into a huge unsigned
        // number and make the disk look full.
        const std::uint64_t effective = effective_free_bytes(free, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
        if (effective < kDiskStopBytes) {
            log::warn(kRecordingWatchersLog, "recording {}: only {} MB free on the disk, stopping", id, free / 1'000'000);
            co_await stop_for_limit(ctx, id, recording::RecordingEndReason::DiskFull);
            co_return;
        }
        // The flag limits this warning to once per recording, even if space is freed and runs low
        // again. The minutes are rounded down.
        if (effective < kDiskWarnBytes && !filling_noticed) {
            filling_noticed = true;
            const std::uint64_t minutes = effective / kBudgetBytesPerMinute;
            log::warn(kRecordingWatchersLog, "recording {}: the disk is filling up, about {} minutes left", id, minutes);
            recorder_notice(*ctx, "Recording: the disk is filling up, room for about " + std::to_string(minutes) +
                                      " more minutes. It stops by itself before the disk is full.");
        }
    }
}

// Words its messages for two reasons only: whatever is not DiskFull is reported as the time limit.
runtime::Task<void> stop_for_limit(SharedContext ctx, std::string id, recording::RecordingEndReason reason) {
    auto stopping = stop_recording(ctx, id, reason);
    auto stopped = co_await std::move(stopping);
    if (stopped) co_return;
    const std::string text = stopped.error().full_text();
    const bool disk = reason == recording::RecordingEndReason::DiskFull;
    log::warn(kRecordingWatchersLog, "failed to stop recording {} ({}): {}", id, disk ? "DiskFull" : "MaxDuration", text);
    // With this prefix the recording did stop and only its transcription is missing, so a notice
    // saying it failed to stop would be untrue.
    if (text.starts_with(kNotTranscribedPrefix)) co_return;
    recorder_notice(*ctx, std::string("Recording: failed to stop ") +
                              (disk ? "with the disk almost full" : "at the time limit") + ": " + notice_cut(text));
}

runtime::Task<recording::TrackWriterOutcome> track_watch(TrackWatch w, notify::Notifier* notifier) {
    auto received = co_await w.writer.recv();
    // A writer that goes away without sending an outcome is treated as a failed one, so the caller
    // gets a result in either case.
    recording::TrackWriterOutcome result =
        received ? std::move(*received) : fail("writer task failed: the writer ended without an outcome");
    // An end after `stopping` is set is the normal one and passes quietly. The flag therefore has
    // to be set before the captures are stopped, or a regular stop could be reported as a track
    // that ended early.
    if (w.stopping->load(std::memory_order_relaxed)) co_return result;
    w.ended_early->store(true, std::memory_order_relaxed);
    const std::string_view name = track_display_name(w.kind);
    if (!result) {
        log::warn(kRecordingWatchersLog, "recording {}: the {} track stopped early: {}", w.id, name, result.error().full_text());
    } else {
        log::warn(kRecordingWatchersLog, "recording {}: the {} stopped delivering audio before the recording was stopped", w.id, name);
    }
    if (w.notify && notifier) {
        if (!result && is_disk_full(result.error())) {
            notifier->notify("Recording: the disk is full, the " + std::string(name) + " is no longer being saved");
        } else {
            notifier->notify("Recording: " + std::string(name) + " stopped delivering audio");
        }
    }
    co_return result;
}

// Runs until the gap channel closes. `told` is shared so that an outage hitting both tracks gives
// one notice, while each gap is still logged. It is read and updated without a lock, so the
// watchers sharing it must not run in parallel.
runtime::Task<void> gap_watch(SharedContext ctx, std::string id, recording::TrackChannel kind,
                              runtime::Receiver<audio::CaptureGap> gaps, std::shared_ptr<GapNotices> told) {
    const std::string_view what =
        kind == recording::TrackChannel::Mic ? audio::kMicTrackName : audio::kSystemTrackName;
    for (;;) {
        auto next = gaps.recv();
        std::optional<audio::CaptureGap> gap = co_await std::move(next);
        if (!gap) co_return;
        const std::string text = audio::gap_text(what, *gap);
        log::warn(kRecordingWatchersLog, "recording {}: {}", id, text);
        // The other track of the same outage comes back within a check or two.
        const bool same_outage = told->last_back && gap->lost_at <= *told->last_back + audio::kGapReportAfter;
        // The later time is kept, so a gap that is reported late but ended earlier does not
        // shorten the window.
        told->last_back = told->last_back ? std::max(*told->last_back, gap->back_at) : gap->back_at;
        if (!same_outage) recorder_notice(*ctx, "Recording: " + text);
    }
}

void mic_silence_notice(std::string_view id, unsigned minutes, bool notify, notify::Notifier* notifier) {
    log::warn(kRecordingWatchersLog, "recording {}: the microphone has sent only silence for {} minutes", id, minutes);
    if (notify && notifier) {
        notifier->notify("Recording: your mic has sent only silence for " + std::to_string(minutes) +
                         " minutes. Is it muted?");
    }
}

// The callbacks hold the bare notifier pointer, so the notifier must outlive the monitor that uses
// these settings.
recording::MicMonitorSettings mic_monitor_settings(std::string id, bool notify, notify::Notifier* notifier,
                                                   std::shared_ptr<recording::SystemActivity> activity) {
    recording::MicMonitorSettings s;
    // Whole minutes, rounded down: a limit of 90 s would be announced as 1 minute.
    const auto minutes = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::minutes>(recording::kMicSilenceLimit).count());
    // This callback copies `id`, and the next line moves it away, so the two must stay in this
    // order.
    s.on_silence = [id, notify, notifier, minutes] { mic_silence_notice(id, minutes, notify, notifier); };
    s.on_finding = make_track_quality_hook(std::move(id), notify, notifier);
    s.activity = std::move(activity);
    return s;
}

}  // namespace parlox::daemon
