#pragma once

// The recordings store: one folder per recording under the recordings folder,
// each with its `recording.json`, `audio/` and `<id>.md`. The files are the
// state; these are blocking file operations, for the daemon's blocking
// threads and the command line's readers. Writers of one recording are kept
// apart by the recorder, not here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recording/record.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/file_bytes.hpp"
#include "util/owned_dir.hpp"

namespace parlox::recording {

inline constexpr std::string_view kRecordFile = "recording.json";
inline constexpr std::string_view kRecordTempFile = ".recording.json.tmp";
inline constexpr std::string_view kAudioFolder = "audio";
// The processing caches (chunks, diarization turns, the echo-cancelled mic).
inline constexpr std::string_view kCacheFolder = ".cache";

// Inside a recording's folder nothing is reached through a symbolic link:
// every read, write and delete below works from the folder's descriptor
// (util/owned_dir.hpp) and refuses a link with a text that names it.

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
// The bytes of the folder's `recording.json`, as they are.
Result<std::string> read_record_bytes(const std::filesystem::path& folder);

template <typename Record>
struct StoredRecording {
    std::filesystem::path folder;
    Record record;
};

// Every folder directly under `root` whose record reads, newest `started_at`
// first and for one instant the greater id first. A missing root is empty;
// plain files, symbolic links, damaged records and records whose id is not
// their folder's name are skipped (the last two logged at debug level). Fails only when `root` or an entry's type cannot be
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
// the identity of the `recording.json` it came from.
struct CachedHeader {
    struct ModTime {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        bool operator==(const ModTime&) const = default;
    };
    RecordingHeader header;
    std::optional<ModTime> modified;  // none when the file system gives none
    FileIdentity file;
};
// Keyed by the folder path's bytes.
using ListingCache = std::map<std::string, CachedHeader>;

// scan_recording_headers for a caller that lists again and again: a folder
// whose `recording.json` is the same file as at the previous listing (device,
// inode, size, modification and change times to the nanosecond) keeps its
// header from `previous` without a read. `next` (emptied first) holds what this listing saw;
// `previous` is left with what it did not.
Result<std::vector<StoredRecording<RecordingHeader>>> scan_recordings_cached(const std::filesystem::path& root,
                                                                             ListingCache& previous, ListingCache& next);

// One recording of a keyed listing: its folder and key at once, its header
// read the first time it is asked for and kept with it.
class ListedRecording {
public:
    ListedRecording(std::filesystem::path folder, FileIdentity file, RecordingKey key,
                    std::optional<RecordingHeader> header = std::nullopt);
    ListedRecording(const ListedRecording&) = delete;
    ListedRecording& operator=(const ListedRecording&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const FileIdentity& file() const { return file_; }
    const RecordingKey& key() const { return key_; }
    // None when the record does not read as a header: a listing of headers
    // leaves it out (logged at debug level once).
    const RecordingHeader* header() const;

private:
    std::filesystem::path folder_;
    FileIdentity file_;
    RecordingKey key_;
    mutable std::mutex mutex_;
    mutable bool read_ = false;
    mutable std::optional<RecordingHeader> header_;
};

// A keyed listing, newest `started_at` first and for one instant the greater
// id first, put in order only as far as it is taken: the newest few of a
// large store cost a pass over it, not a sort.
class NewestFirst {
public:
    explicit NewestFirst(std::vector<std::shared_ptr<const ListedRecording>> recordings);
    // The next newest, valid as long as this listing; null after the last.
    const ListedRecording* next();
    std::size_t left() const { return heap_.size(); }

    struct Slot {
        std::chrono::sys_time<std::chrono::nanoseconds> started;
        const ListedRecording* record;
    };

private:
    std::vector<std::shared_ptr<const ListedRecording>> owned_;
    std::vector<Slot> heap_;
};

// The listing cache of a reader whose calls may run at once (the MCP
// server's tools). A listing reads of each folder's `recording.json` only its
// key, from the first bytes of the file, and a header only when the caller
// asks for one; what it read is kept for as long as the file keeps its
// identity (device, inode, size, modification and change times to the
// nanosecond), so a later listing costs one metadata lookup per recording.
class HeaderCache {
public:
    // The folders under `root` whose record has a key, as a listing of
    // headers takes them (plain files, links and records whose id is not
    // their folder's name left out; those go to `foreign` when given). Fails
    // as scan_recording_headers does.
    Result<NewestFirst> list(const std::filesystem::path& root,
                             std::vector<std::shared_ptr<const ListedRecording>>* foreign = nullptr);
    // scan_recording_headers through the cache: every header, newest first.
    Result<std::vector<StoredRecording<RecordingHeader>>> scan(
        const std::filesystem::path& root, std::vector<StoredRecording<RecordingHeader>>* foreign = nullptr);

private:
    struct Cached {
        FileIdentity file;
        std::shared_ptr<const ListedRecording> record;  // null: it does not read
        std::uint64_t pass = 0;                         // the last listing that saw it
    };
    std::mutex mutex_;
    std::filesystem::path root_;
    // By folder name, for `root_`; updated in place, so that a listing of an
    // unchanged store makes nothing new.
    std::unordered_map<std::string, Cached> records_;
    std::vector<std::string> names_;
    std::uint64_t pass_ = 0;
};

// One recording by a query: "last" (the newest whose record reads), a full
// id, or a prefix of exactly one readable record's id. The folder named like
// the query is tried before any scan. A record whose id is not its folder's
// name is refused when the query is that id or that name ("recording.json in
// <folder> has the id '<id>', which is not its folder's name").
// With `headers`, the scans it needs go through that cache.
Result<StoredRecording<RecordingMeta>> resolve_recording(const std::filesystem::path& root, std::string_view query,
                                                         HeaderCache* headers = nullptr);

// A record read for one recording's details: all of it but the transcript's
// text, of which only the lines are counted (transcript_lines with
// `line_chars`). The file is read once and the transcript never held whole.
struct RecordingDetails : RecordingMeta {
    std::size_t transcript_lines = 0;
};
Result<StoredRecording<RecordingDetails>> resolve_recording_details(const std::filesystem::path& root,
                                                                    std::string_view query, std::size_t line_chars,
                                                                    HeaderCache* headers = nullptr);
// The same resolution, judging each folder by its header only: a recording
// whose transcript no longer reads is still found (to show its raw record).
Result<std::filesystem::path> resolve_recording_dir(const std::filesystem::path& root, std::string_view query);

// `<id>.md` in the folder, where `id` (from the record) must be the folder's
// own name; anything else would write or read outside it.
Result<std::filesystem::path> transcript_md_path(const std::filesystem::path& folder, std::string_view id);
// The transcript's text; "failed to read <file>" with the cause (its errno
// kept, so a missing one can be told apart).
Result<std::string> read_transcript(const std::filesystem::path& folder, std::string_view id);
// `audio/mic.wav` or `audio/system.wav` in the folder.
std::filesystem::path track_file_path(const std::filesystem::path& folder, TrackChannel kind);
// The track's stored `file` in the folder; only the two track files are taken.
// Every user of a track's file goes through here.
Result<std::filesystem::path> track_path(const std::filesystem::path& folder, const TrackMeta& track);
// The refusal of the first symbolic link on the way to `relative` in the
// recording's folder; none when there is none, also when something on the
// way is missing.
std::optional<Error> link_inside(const std::filesystem::path& folder, std::string_view relative);
// Why a track's file is not to be used although it may be there: `audio` or
// the file is a symbolic link.
std::optional<Error> track_link(const std::filesystem::path& folder, TrackChannel kind);

// Bytes free for an unprivileged user on the file system that holds `path`,
// or its nearest existing ancestor.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Renders `<id>.md` and writes it, then the record: a crash between the two
// leaves a transcript newer than the record, never one that is missing.
Status save_and_render(const std::filesystem::path& folder, const RecordingMeta& meta);

// A file of the processing caches: `<folder>/.cache/<name>`. Writing
// replaces it (0600) through "<name>.tmp" beside it and a rename, making
// `.cache` (0700) when it is missing.
Result<std::string> read_cache_file(const std::filesystem::path& file);
Status write_cache_file(const std::filesystem::path& file, std::string_view bytes);
// Deletes the cache file; a missing one is no error.
Status remove_cache_file(const std::filesystem::path& file);
// Makes `<folder>/.cache` (0700) when it is missing; `cache_dir` names it.
Status make_cache_folder(const std::filesystem::path& cache_dir);

// Deletes the recording's folder with all it holds, from its descriptor: a
// link inside it is deleted itself, never what it points to.
Status delete_recording_folder(const std::filesystem::path& folder);

Status mark_summary_pending(const std::filesystem::path& folder, SummaryTrigger trigger);
// Writes nothing when no summary is pending.
Status clear_summary_pending(const std::filesystem::path& folder);

}  // namespace parlox::recording
