// The Recordings screen's reads as the interface's jobs run them: the list
// in the folder the configuration names (read again at every listing, its
// headers cached between listings) and one recording's content.
#include <chrono>
#include <mutex>

#include "cli/recordings_folder.hpp"
#include "cli/tui_jobs.hpp"
#include "recording/store.hpp"

namespace parlox::cli {

tui::RecordingsReader tui_recordings_reader() {
    // A replaced loader may still be listing while its successor starts,
    // hence the lock around the one cache.
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<tui::ListingCacheBox> box = tui::listing_cache_new();
    };
    auto cache = std::make_shared<Cache>();
    return [cache](const tui::RecordingListSettings& settings, const tui::RecordingStatusQuery& status) {
        const auto root = recordings_folder(settings.config_file, settings.data_home, settings.home);
        if (!root) return tui::RecordingsList{{}, recording::no_recordings_root().full_text()};
        const std::lock_guard lock(cache->mutex);
        const auto now = ipc::LocalTime::local(std::chrono::system_clock::now());
        return tui::list_recordings_for_tui(*root, now, status, *cache->box);
    };
}

tui::RecordingLoader tui_recording_loader() { return tui::load_reader_content; }

}  // namespace parlox::cli
