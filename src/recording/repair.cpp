/*
 * Brings the stored record of a recording back in line with the audio files in its folder, so that
 * processing can start again. It loads the record, walks its tracks while gathering frame counts
 * and the newest modification time, and writes those into the record after the loop. Then it
 * settles the status and saves. A track that cannot be mended leaves a message in the record and
 * the loop goes on to the next one; the call itself fails when the record cannot be loaded or
 * saved.
 */
#include "recording/repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "recording/recording_options.hpp"
#include "recording/store.hpp"
#include "recording/wav_repair.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRepairLog = "parlox::recording::recorder";
constexpr std::uint32_t kMaxInterruptedAttempts = 3;

// The file's modification time, when it can be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds are added before the cast, so the part below one second survives as
    // far as the clock's own resolution allows.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Result<RecordingMeta> repair_recording(const fs::path& folder, const std::optional<ipc::RecordingOptions>& options) {
    auto loaded = load_meta(folder);
    if (!loaded) return loaded;
    RecordingMeta meta = std::move(*loaded);
    // The count goes to zero before the limit check further down. A record that stood at 3
    // attempts would otherwise be marked failed again by the very retry the user asked for.
    if (options) {
        meta.attempts = 0;
        meta.network_wait.reset();
        apply_retry_options(meta, *options);
    }
    std::vector<std::pair<TrackChannel, std::uint64_t>> lengths;
    std::optional<std::chrono::system_clock::time_point> newest;
    if (!meta.audio_deleted) {
        const std::vector<TrackMeta> tracks = meta.tracks;
        for (const TrackMeta& track : tracks) {
            // Only the folder's own track files are touched.
            auto path = track_path(folder, track);
            if (!path) {
                // Said rather than skipped: the record names a file that is not
                // one of the folder's two tracks.
                const std::string text =
                    fmt::format("{} track could not be repaired: not a track file of this recording", track.file);
                log::warn(kRepairLog, "recording {}: {}", meta.id, text);
                meta.errors.push_back(text);
                continue;
            }
            if (auto link = track_link(folder, track.kind)) {
                // Said once however often it is tried: the link stays until
                // the user replaces it.
                std::string text = fmt::format("{} track could not be repaired: {}", track.file, link->full_text());
                log::warn(kRepairLog, "recording {}: {}", meta.id, text);
                if (std::find(meta.errors.begin(), meta.errors.end(), text) == meta.errors.end()) {
                    meta.errors.push_back(std::move(text));
                }
                continue;
            }
            std::error_code ec;
            // A missing file, or one whose existence cannot be checked, is passed over without a
            // message; its track keeps the sample count already in the record.
            if (!fs::exists(*path, ec) || ec) continue;
            // Before the repair: a rewritten header would make it the time
            // of the repair, not the time the writer last wrote.
            const auto modified = modified_at(*path);
            auto repaired = repair_wav(folder, track.kind);
            if (!repaired) {
                std::string text =
                    fmt::format("{} track could not be repaired: {}", track.file, repaired.error().full_text());
                log::warn(kRepairLog, "recording {}: {}", meta.id, text);
                // A hard link, like a symbolic one, stays until the user
                // replaces it: said once.
                if (std::find(meta.errors.begin(), meta.errors.end(), text) == meta.errors.end()) {
                    meta.errors.push_back(std::move(text));
                }
            } else {
                if (repaired->rewritten) log::info(kRepairLog, "repaired {}", path->string());
                lengths.emplace_back(track.kind, repaired->frames);
            }
            // Reached after a failed repair too: the file's time still tells when audio was last
            // written, even if its length is unknown.
            if (modified && (!newest || *modified > *newest)) newest = modified;
        }
    }
    std::optional<Time> end;
    if (newest && !meta.audio_deleted) end = Time::local(*newest);
    // Without a usable file time, as when the audio was deleted, the present moment stands in, so
    // `end` holds a value from here on.
    if (!end) end = Time::local(std::chrono::system_clock::now());
    for (const auto& [kind, frames] : lengths) {
        for (TrackMeta& t : meta.tracks) {
            if (t.kind != kind) continue;
            t.samples = frames;
            break;
        }
    }
    // A record still in the recording phase means that its writer never closed it. One that had
    // moved on keeps its end reason, and an end time already stored is not replaced.
    if (meta.status == RecordingPhase::Recording) {
        meta.end_reason = RecordingEndReason::Recovered;
        if (!meta.ended_at) meta.ended_at = *end;
    }
    meta.status = RecordingPhase::Processing;
    meta.error.reset();
    // With 2 attempts on record the status stays processing; with 3 it becomes failed. The
    // function still returns the record as a success then, so a caller has to look at the status
    // before it starts work.
    if (meta.attempts >= kMaxInterruptedAttempts) {
        meta.status = RecordingPhase::Failed;
        meta.error = fmt::format("processing was interrupted {} times; retry with parlox recording retry {}",
                                 meta.attempts, meta.id);
    }
    if (Status saved = save_meta(folder, meta); !saved) return std::unexpected(std::move(saved.error()));
    return meta;
}

}  // namespace parlox::recording
