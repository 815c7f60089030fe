/*
 * Finds finished recordings whose audio has passed its age limit, deletes their audio and cache
 * folders and marks their records. The coroutine reads the settings and hands the blocking sweep
 * to the pool. There a scan picks candidates, and each one is claimed in the book, read again and
 * judged again before anything is deleted. The mark is saved after the deletion, so a recording
 * whose sweep failed halfway is picked again by the next one.
 */
#include "daemon/recording/retention.hpp"

#include <limits>
#include <optional>
#include <system_error>

#include "daemon/context.hpp"
#include "daemon/recording/recorder.hpp"
#include "log/log.hpp"
#include "recording/store.hpp"
#include "runtime/blocking_step.hpp"
#include "util/owned_dir.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;
using recording::RecordingMeta;

namespace {

constexpr const char* kRecordingRetentionLog = "parloxd::recording";
constexpr std::int64_t kSecondsPerDay = 86400;

// Done, its audio still there, and ended (else started) at least the limit ago.
bool past_retention(const RecordingMeta& meta, std::int64_t limit_secs, std::chrono::system_clock::time_point now) {
    if (meta.status != recording::RecordingPhase::Done || meta.audio_deleted) return false;
    const auto end = (meta.ended_at ? *meta.ended_at : meta.started_at).time;
    const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    // An end in the future, as after the clock was set back, is not old. The cast below truncates
    // toward zero, so without this line an end half a second ahead would give an age of 0 and pass
    // a limit of 0 days.
    if (now_ns < end) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_ns - end).count();
    return age >= limit_secs;
}

}  // namespace

std::vector<fs::path> sweep_audio(const fs::path& root, std::int64_t retention_days,
                                  std::chrono::system_clock::time_point now, RecordingBook& book) {
    std::vector<fs::path> swept;
    // A limit whose seconds do not fit keeps the audio, as a negative one does.
    if (retention_days < 0 || retention_days > std::numeric_limits<std::int64_t>::max() / kSecondsPerDay) return swept;
    // For example, 30 days give 2592000 seconds; 0 days let the audio go as soon as the recording
    // is done.
    const std::int64_t limit = retention_days * kSecondsPerDay;
    auto scanned = recording::scan_recordings(root);
    if (!scanned) {
        log::warn(kRecordingRetentionLog, "failed to scan recordings for audio retention: {}", scanned.error().full_text());
        return swept;
    }
    for (const auto& stored : *scanned) {
        const RecordingMeta& seen = stored.record;
        if (!past_retention(seen, limit, now)) continue;
        // The claim's destructor releases it at the end of this pass, whichever `continue` is
        // taken. A refused claim skips this recording alone.
        auto claim = book.claim_for_rewrite(seen.id);
        if (!claim) {
            log::debug(kRecordingRetentionLog, "recording {} is busy; its audio is swept later", seen.id);
            continue;
        }
        // The scan ran before the claim, so `seen` may be out of date. Saving it would undo a
        // change made in between; the fresh record is the one judged and written.
        auto fresh = recording::load_meta(stored.folder);
        if (!fresh) {
            std::error_code ec;
            if (!fs::exists(stored.folder, ec)) {
                log::debug(kRecordingRetentionLog, "{} is gone; nothing to sweep", stored.folder.string());
            } else {
                log::warn(kRecordingRetentionLog, "failed to read {} for audio retention: {}", stored.folder.string(),
                          fresh.error().full_text());
            }
            continue;
        }
        if (!past_retention(*fresh, limit, now)) continue;
        // From the folder's descriptor: a link named `audio` or `.cache` is
        // deleted itself, never what it points to.
        auto folder = OwnedDir::open(stored.folder);
        if (!folder) {
            log::warn(kRecordingRetentionLog, "failed to sweep the audio of {}: {}", stored.folder.string(),
                      folder.error().full_text());
            continue;
        }
        // If the audio cannot be removed, the record stays unmarked and the next sweep tries
        // again.
        if (Status removed = folder->remove_tree(recording::kAudioFolder); !removed) {
            log::warn(kRecordingRetentionLog, "{}", removed.error().full_text());
            continue;
        }
        // The audio is gone by now, so a cache that stays behind does not hold up the mark.
        if (Status removed = folder->remove_tree(recording::kCacheFolder); !removed) {
            log::warn(kRecordingRetentionLog, "{}", removed.error().full_text());
        }
        fresh->audio_deleted = true;
        if (Status saved = recording::save_meta(stored.folder, *fresh); !saved) {
            log::warn(kRecordingRetentionLog, "failed to mark audio deleted in {}: {}", stored.folder.string(),
                      saved.error().full_text());
            continue;
        }
        swept.push_back(stored.folder);
    }
    return swept;
}

runtime::Task<void> audio_retention_sweep(const DaemonContext& ctx) {
    const config::RecordingConfig settings = config::recording_config(ctx.config);
    const auto root = recording::recordings_root(settings.dir, ctx.env);
    if (!root || !ctx.recorder) co_return;
    RecordingBook& book = ctx.recorder->book();
    const std::int64_t days = settings.audio_retention_days;
    const auto now = std::chrono::system_clock::now();
    // The lambda refers to locals of this coroutine; its frame outlives the wait.
    auto swept = co_await runtime::blocking_step(ctx.blocking, "audio retention panicked",
                                                 [&] { return sweep_audio(*root, days, now, book); });
    if (!swept) co_return;
    for (const fs::path& folder : *swept) {
        log::info(kRecordingRetentionLog, "deleted recording audio past retention: {}", folder.string());
    }
}

}  // namespace parlox::daemon
