#pragma once

// The recordings store: one folder per recording under the recordings folder,
// each with its `recording.json`, `audio/` and `<id>.md`. The files are the
// state; these are blocking file operations, for the daemon's blocking
// threads and the command line's readers. Writers of one recording are kept
// apart by the recorder, not here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/file_bytes.hpp"

namespace parlox::recording {

inline constexpr std::string_view kRecordFile = "recording.json";
inline constexpr std::string_view kRecordTempFile = ".recording.json.tmp";

// What is read of a recording's folder: its record, its transcript and the
// processing caches hold at most a long meeting's words; a larger file, or
// a link in a file's place, is not one of ours.
inline constexpr ReadLimit kRecordFileLimit{std::uint64_t{256} << 20, LinkRule::Refuse};
inline constexpr ReadLimit kTranscriptFileLimit{std::uint64_t{256} << 20, LinkRule::Refuse};
inline constexpr ReadLimit kCacheFileLimit{std::uint64_t{256} << 20, LinkRule::Refuse};

// The recordings folder for `[recording] dir`: trimmed, "~" is the home
// folder and "~/x" x in it, anything else the path as written; unset or blank
// is <data>/parlox/recordings. None when the folder it needs (the home or the
// data folder) is unknown: a shared fallback would mix users' recordings.
std::optional<std::filesystem::path> recordings_root(const std::optional<std::string>& dir,
                                                     const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& data_home);
std::optional<std::filesystem::path> recordings_root(const std::optional<std::string>& dir,
                                                     const EnvLookup& env = process_env_lookup());
// What a caller that needs the recordings folder says when there is none.
Error no_recordings_root();

struct CreatedRecording {
    std::filesystem::path folder;
    std::string id;  // the folder's name
};

// Makes a new recording's folder (and its `audio/`), 0700, named by the start
// and the title, with "-2", "-3", ... when the name is taken, also by another
// process at the same moment. A missing recordings folder is made first, 0700.
Result<CreatedRecording> create_recording_dir(const std::filesystem::path& root, const Time& started,
                                              const std::optional<std::string>& title);

// Replaces the folder's `recording.json` (0600) through `.recording.json.tmp`
// and a rename, then syncs the folder: a reader sees the old record or the
// new one.
Status save_meta(const std::filesystem::path& folder, const RecordingMeta& meta);
// "failed to read <file>" or "failed to parse <file>", each with its cause.
Result<RecordingMeta> load_meta(const std::filesystem::path& folder);
Result<RecordingHeader> load_header(const std::filesystem::path& folder);

template <typename Record>
struct StoredRecording {
    std::filesystem::path folder;
    Record record;
};

// Every folder directly under `root` whose record reads, newest `started_at`
// first and for one instant the greater id first. A missing root is empty;
// plain files, symbolic links and damaged records are skipped (the last
// logged at debug level). Fails only when `root` or an entry's type cannot be
// read. The headers skip the transcript's text: what listings read.
Result<std::vector<StoredRecording<RecordingMeta>>> scan_recordings(const std::filesystem::path& root);
Result<std::vector<StoredRecording<RecordingHeader>>> scan_recording_headers(const std::filesystem::path& root);
// The folders of records still `recording` or `processing`, newest first; a
// failed scan is a warning and none.
std::vector<std::filesystem::path> scan_interrupted(const std::filesystem::path& root);
// The records `waiting` for the network, oldest first; a failed scan is a
// warning and none.
std::vector<StoredRecording<RecordingMeta>> scan_network_waiting(const std::filesystem::path& root);

// What a repeated listing keeps of each folder: its header as last read and
// the size and modification time of the `recording.json` it came from.
struct CachedHeader {
    struct ModTime {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        bool operator==(const ModTime&) const = default;
    };
    RecordingHeader header;
    std::optional<ModTime> modified;  // none when the file system gives none
    std::uint64_t size = 0;
};
// Keyed by the folder path's bytes.
using ListingCache = std::map<std::string, CachedHeader>;

// scan_recording_headers for a caller that lists again and again: a folder
// whose `recording.json` has the size and the modification time (to the
// nanosecond) of the previous listing keeps its header from `previous`
// without a read. `next` (emptied first) holds what this listing saw;
// `previous` is left with what it did not.
Result<std::vector<StoredRecording<RecordingHeader>>> scan_recordings_cached(const std::filesystem::path& root,
                                                                             ListingCache& previous, ListingCache& next);

// One recording by a query: "last" (the newest whose record reads), a full
// id, or a prefix of exactly one readable record's id. The folder named like
// the query is tried before any scan.
Result<StoredRecording<RecordingMeta>> resolve_recording(const std::filesystem::path& root, std::string_view query);
// The same resolution, judging each folder by its header only: a recording
// whose transcript no longer reads is still found (to show its raw record).
Result<std::filesystem::path> resolve_recording_dir(const std::filesystem::path& root, std::string_view query);

// `<id>.md` in the folder, where `id` (from the record) must be the folder's
// own name; anything else would write or read outside it.
Result<std::filesystem::path> transcript_md_path(const std::filesystem::path& folder, std::string_view id);
// `audio/mic.wav` or `audio/system.wav` in the folder.
std::filesystem::path track_file_path(const std::filesystem::path& folder, TrackChannel kind);
// The track's stored `file` in the folder; only the two track files are taken.
// Every user of a track's file goes through here.
Result<std::filesystem::path> track_path(const std::filesystem::path& folder, const TrackMeta& track);

// Bytes free for an unprivileged user on the file system that holds `path`,
// or its nearest existing ancestor.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Renders `<id>.md` and writes it, then the record: a crash between the two
// leaves a transcript newer than the record, never one that is missing.
Status save_and_render(const std::filesystem::path& folder, const RecordingMeta& meta);

// Replaces `file` (0600) through "<name>.tmp" beside it and a rename; for the
// transcript and the processing caches.
Status write_file(const std::filesystem::path& file, std::string_view bytes);

Status mark_summary_pending(const std::filesystem::path& folder, SummaryTrigger trigger);
// Writes nothing when no summary is pending.
Status clear_summary_pending(const std::filesystem::path& folder);

}  // namespace parlox::recording
