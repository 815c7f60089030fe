// The Recordings screen's two reads, run on the interface's job threads: the
// list of recordings (headers cached between listings, the daemon asked only
// while something may change) and one recording's content.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "cli/tui/screens/recordings.hpp"
#include "recording/delete_question.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {

// Turns stored recordings into plain values the screen can hold. A listing scans the folder, may
// query the daemon once, then passes each header through entry_of, which merges what the record
// says with what the daemon reports right now. A content read loads one record and cuts its
// rendered transcript into lines. A failed scan or load comes back as text inside the result, so
// callers check error or failure first. The box declared here is the state carried from one
// listing to the next, and a listing replaces its contents after a successful scan.
struct ListingCacheBox {
    recording::ListingCache headers;
};

namespace {

namespace fs = std::filesystem;
using recording::RecordingPhase;

// A std::tm counts years from 1900 and months from 0, hence the two subtractions: March 2025
// becomes tm_year 125 and tm_mon 2. The weekday and day of the year stay zero, which is harmless
// because neither format prints them.
std::string label_in_year(const ipc::LocalTime& started, int this_year) {
    const recording::WallClock at = recording::wall_clock(started);
    std::tm fields{};
    fields.tm_year = at.year - 1900;
    fields.tm_mon = static_cast<int>(at.month) - 1;
    fields.tm_mday = static_cast<int>(at.day);
    fields.tm_hour = static_cast<int>(at.hour);
    fields.tm_min = static_cast<int>(at.minute);
    fields.tm_sec = static_cast<int>(at.second);
    return timefmt::format_tm(fields, at.year == this_year ? "%b %e %H:%M" : "%b %e %Y");
}

// spoken_speaker_names(h).size() without building the names: this runs for
// every recording at every listing.
std::size_t spoken_count(const recording::RecordingHeader& h) {
    // Counts listed speakers owning at least one segment. With speakers a, b and c and segments by
    // a, a and c the result is 2; a segment whose speaker is not listed adds nothing.
    return static_cast<std::size_t>(std::count_if(h.speakers.begin(), h.speakers.end(), [&](const recording::Speaker& s) {
        return std::any_of(h.segments.begin(), h.segments.end(),
                           [&](const recording::SegmentSpeaker& seg) { return seg.speaker == s.id; });
    }));
}

// True while the daemon may know more than the record does. Finished recordings with no summary
// pending, and failed ones, do not trigger a query by themselves.
bool may_change(const recording::RecordingHeader& h) {
    return h.status == RecordingPhase::Recording || h.status == RecordingPhase::Processing ||
           h.status == RecordingPhase::Waiting || h.summary_pending.has_value();
}

// A stored status has no Queued counterpart; that phase comes from the daemon's queue, in
// entry_of.
EntryPhase own_phase(RecordingPhase status) {
    switch (status) {
    case RecordingPhase::Recording: return EntryPhase::Recording;
    case RecordingPhase::Processing: return EntryPhase::Transcribing;
    case RecordingPhase::Done: return EntryPhase::Done;
    case RecordingPhase::Failed: return EntryPhase::Failed;
    case RecordingPhase::Waiting: return EntryPhase::Waiting;
    }
    return EntryPhase::Done;
}

bool not_blank(const std::optional<std::string>& text) { return text && !utf8::trim(*text).empty(); }

// Drops fractions, so 1.9 s gives 1, and turns a negative span into 0. Without the clamp, an end
// before the start would become a huge unsigned number.
std::uint64_t whole_seconds(std::chrono::nanoseconds span) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

RecordingEntry entry_of(const fs::path& folder, const recording::RecordingHeader& h, const recording::CachedHeader* cached,
                        const std::optional<ipc::RecordingStatus>& daemon, const ipc::LocalTime& now, int this_year) {
    RecordingEntry entry;
    entry.id = h.id;
    entry.dir = folder;
    entry.title = h.title;
    for (const recording::Speaker& s : h.speakers) entry.speakers.emplace_back(s.id, s.name);
    if (cached && cached->modified) entry.modified = Stamp{cached->modified->seconds, cached->modified->nanoseconds};
    entry.spoken = spoken_count(h);
    entry.started = label_in_year(h.started_at, this_year);

    const bool done = h.status == RecordingPhase::Done;
    const bool queued = daemon && std::find(daemon->queued.begin(), daemon->queued.end(), h.id) != daemon->queued.end();
    const bool current = daemon && daemon->id == h.id;
    entry.phase = own_phase(h.status);
    // Queue membership is tested before the current job. A waiting recording in the queue shows as
    // Queued, while a done one keeps Done, since its transcript already exists.
    if (queued) {
        entry.phase = done ? EntryPhase::Done : EntryPhase::Queued;
    } else if (current && done) {
        // For a done recording, daemon work changes the summarizing flag and leaves the phase
        // alone, so the row keeps reading as done.
        entry.summarizing = daemon->phase == ipc::RecordingPhase::Processing && daemon->summarizing;
    } else if (current && daemon->phase == ipc::RecordingPhase::Processing) {
        entry.phase = EntryPhase::Transcribing;
    }

    // A stored end wins. Without one, the length runs up to now, but just for the recording the
    // daemon is capturing: started 90 seconds ago gives 90. Otherwise the duration stays empty,
    // not zero.
    if (h.ended_at) {
        entry.duration_secs = whole_seconds(h.ended_at->time - h.started_at.time);
    } else if (current && daemon->phase == ipc::RecordingPhase::Recording) {
        entry.duration_secs = whole_seconds(now.time - h.started_at.time);
    }
    entry.has_summary = not_blank(h.summary);
    entry.summary_stale = h.summary_stale;
    entry.summary_pending = h.summary_pending.has_value();
    // Decision: tracks only through the store's guard, and the transcript
    // only where the id names the folder, so a hand-edited record never
    // makes the screen look outside the recording's folder.
    entry.has_audio = recording::audio_present(folder, h.tracks, h.audio_deleted);
    entry.has_transcript = recording::transcript_present(folder, h.id);
    return entry;
}

}  // namespace

std::string start_time_label(const ipc::LocalTime& started, const ipc::LocalTime& now) {
    return label_in_year(started, recording::wall_clock(now).year);
}

std::shared_ptr<ListingCacheBox> listing_cache_new() { return std::make_shared<ListingCacheBox>(); }

RecordingsList list_recordings_for_tui(const fs::path& folder, const ipc::LocalTime& now,
                                       const RecordingStatusQuery& status, ListingCacheBox& cache) {
    RecordingsList list;
    recording::ListingCache fresh;
    auto scanned = recording::scan_recordings_cached(folder, cache.headers, fresh);
    // Returning here leaves the earlier header cache in place for the next listing.
    if (!scanned) {
        list.error = scanned.error().full_text();
        return list;
    }
    cache.headers = std::move(fresh);
    std::optional<ipc::RecordingStatus> daemon;
    // An empty std::function throws when called, so status is tested first. Without an answer,
    // daemon stays empty and entry_of relies on the record alone.
    if (status && std::any_of(scanned->begin(), scanned->end(), [](const auto& r) { return may_change(r.record); })) {
        daemon = status();
    }
    const int this_year = recording::wall_clock(now).year;
    list.entries.reserve(scanned->size());
    for (const auto& stored : *scanned) {
        // Looked up after the swap, so the modification stamp comes from this scan. The pointer
        // stays valid through the loop because nothing changes the map meanwhile.
        const auto found = cache.headers.find(stored.folder.string());
        const recording::CachedHeader* cached = found == cache.headers.end() ? nullptr : &found->second;
        list.entries.push_back(entry_of(stored.folder, stored.record, cached, daemon, now, this_year));
    }
    return list;
}

ReaderContent load_reader_content(const fs::path& folder) {
    ReaderContent content;
    auto meta = recording::load_meta(folder);
    if (!meta) {
        content.failure = meta.error().full_text();
        return content;
    }
    content.backend = meta->backend;
    content.error = meta->error;
    content.summary_stale = meta->summary_stale;
    if (not_blank(meta->summary)) content.summary = meta->summary;
    const std::string text = recording::render_transcript_text(*meta);
    std::string_view rest = text;
    // Splits at line feeds and drops a carriage return just before one: "a\n\nb\r\n" gives "a", ""
    // and "b". The loop ends once nothing is left, so a final line feed adds no empty line. The
    // views point into text, and emplace_back copies each into its own string.
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        content.lines.emplace_back(line);
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }
    return content;
}

std::string delete_prompt_for_cli(const recording::RecordingMeta& meta, const fs::path& folder) {
    return recording::delete_question(folder, meta);
}

}  // namespace parlox::cli::tui
