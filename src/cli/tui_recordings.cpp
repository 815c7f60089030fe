// The Recordings screen's two reads for the interface's jobs: the list of
// recordings (every 2 s on the loader's thread, with the daemon's status
// only while something may change) and one recording's transcript.
#include <array>
#include <chrono>
#include <mutex>

#include "cli/recordings_folder.hpp"
#include "cli/tui_jobs.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using recording::RecordingPhase;

// The folder the screen was given, by the daemon's rule ("~" is the home),
// else the one config.toml names.
std::optional<fs::path> root_of(const std::optional<std::string>& folder) {
    if (folder && !folder->empty()) return recording::recordings_root(folder);
    return recording_store_root();
}

// "Mar  5 09:30" in the start's own offset; "Mar  5 2025" for another year.
std::string start_label(const recording::Time& started, int this_year) {
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const recording::WallClock at = recording::wall_clock(started);
    char text[32];
    const char* month = kMonths[(at.month - 1) % 12];
    if (at.year == this_year) {
        std::snprintf(text, sizeof text, "%s %2u %02u:%02u", month, at.day, at.hour, at.minute);
    } else {
        std::snprintf(text, sizeof text, "%s %2u %d", month, at.day, at.year);
    }
    return text;
}

bool may_change(const recording::RecordingHeader& h) {
    return h.status == RecordingPhase::Recording || h.status == RecordingPhase::Processing ||
           h.status == RecordingPhase::Waiting || h.summary_pending.has_value();
}

std::uint8_t own_state(RecordingPhase phase) {
    switch (phase) {
    case RecordingPhase::Recording: return 0;
    case RecordingPhase::Processing: return 2;
    case RecordingPhase::Done: return 3;
    case RecordingPhase::Failed: return 4;
    case RecordingPhase::Waiting: return 5;
    }
    return 3;
}

tui::RecordingEntry entry_of(const recording::RecordingHeader& h, const std::optional<ipc::RecordingStatus>& daemon,
                             const recording::Time& now, int this_year) {
    tui::RecordingEntry entry{.id = h.id, .display = start_label(h.started_at, this_year), .title = h.title};
    const bool done = h.status == RecordingPhase::Done;
    const bool current = daemon && daemon->id == h.id;
    entry.state = own_state(h.status);
    if (daemon && std::find(daemon->queued.begin(), daemon->queued.end(), h.id) != daemon->queued.end()) {
        entry.state = done ? 3 : 1;
    } else if (current && !done && daemon->phase == ipc::RecordingPhase::Processing) {
        entry.state = 2;
    }
    std::optional<std::chrono::nanoseconds> length;
    if (h.ended_at) length = h.ended_at->time - h.started_at.time;
    else if (current && daemon->phase == ipc::RecordingPhase::Recording) length = now.time - h.started_at.time;
    if (length) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*length).count();
        entry.length_secs = static_cast<double>(secs < 0 ? 0 : secs);
    }
    return entry;
}

}  // namespace

tui::RecordingsReader tui_recordings_reader() {
    // The loader's cache of headers: unchanged recording.json files are not
    // read again. A replaced loader may still be reading, hence the lock.
    struct Cache {
        std::mutex mutex;
        recording::ListingCache headers;
    };
    auto cache = std::make_shared<Cache>();
    return [cache](const tui::RecordingListSettings& settings, const tui::RecordingStatusQuery& status) {
        tui::RecordingsList list;
        const auto root = root_of(settings.folder);
        if (!root) {
            list.error = recording::no_recordings_root().full_text();
            return list;
        }
        const std::lock_guard lock(cache->mutex);
        recording::ListingCache fresh;
        auto scanned = recording::scan_recordings_cached(*root, cache->headers, fresh);
        if (!scanned) {
            list.error = scanned.error().full_text();
            return list;
        }
        cache->headers = std::move(fresh);
        std::optional<ipc::RecordingStatus> daemon;
        if (status && std::any_of(scanned->begin(), scanned->end(), [](const auto& r) { return may_change(r.record); })) {
            daemon = status();
        }
        const recording::Time now = recording::Time::local(std::chrono::system_clock::now());
        const int this_year = recording::wall_clock(now).year;
        for (const auto& stored : *scanned) list.entries.push_back(entry_of(stored.record, daemon, now, this_year));
        return list;
    };
}

tui::RecordingLoader tui_recording_loader() {
    return [](const std::string& id, const tui::RecordingViewSettings& settings) {
        tui::LoadedRecording loaded{.id = id};
        const auto root = root_of(settings.folder);
        // The id names a folder of the store, never a path out of it.
        if (!root || id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
            loaded.error = "no recording " + id;
            return loaded;
        }
        auto meta = recording::load_meta(*root / id);
        if (!meta) {
            loaded.error = meta.error().full_text();
            return loaded;
        }
        loaded.transcript = recording::render_transcript_text(*meta);
        return loaded;
    };
}

}  // namespace parlox::cli
