#include "recording/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.hpp"
#include "recording/record_json.hpp"
#include "recording/recording_id.hpp"
#include "recording/render.hpp"
#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreLog = "parlox::recording::store";

Error os_error(int err) { return Error(std::strerror(err), ErrorKind::Io); }

Error io_failure(std::string message, int err) { return Error::from_errno(std::move(message), err); }

template <typename Record, typename Parse>
Result<Record> load_record(const fs::path& folder, Parse parse) {
    const fs::path file = folder / kRecordFile;
    auto bytes = read_file_bytes(file, kRecordFileLimit);
    if (!bytes) {
        if (bytes.error().code.category() == std::generic_category()) {
            return std::unexpected(io_failure("failed to read " + file.string(), bytes.error().code.value()));
        }
        return std::unexpected(Error("failed to read " + file.string(), ErrorKind::Io).with_cause(bytes.error().reason));
    }
    auto record = parse(*bytes);
    if (!record) return std::unexpected(Error("failed to parse " + file.string()).with_cause(record.error().text()));
    return std::move(*record);
}

Result<RecordingHeader> header_of(const fs::path& folder) {
    return load_record<RecordingHeader>(folder, [](std::string_view b) { return parse_recording_header(b); });
}
Result<RecordingMeta> meta_of(const fs::path& folder) {
    return load_record<RecordingMeta>(folder, [](std::string_view b) { return parse_recording_meta(b); });
}

template <typename Record>
Result<Record> load_as(const fs::path& folder) {
    if constexpr (std::is_same_v<Record, RecordingMeta>) {
        return meta_of(folder);
    } else {
        return header_of(folder);
    }
}

// Every folder directly under `root` that `read` gives a record for, newest
// first. `read` says why it gives none; that folder is skipped.
template <typename Record, typename Read>
Result<std::vector<StoredRecording<Record>>> scan_with(const fs::path& root, Read read) {
    std::vector<StoredRecording<Record>> found;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return found;
    const auto unreadable = [&root](const std::error_code& why) {
        return std::unexpected(Error("failed to read " + root.string(), ErrorKind::Io).with_cause(Error(why.message())));
    };
    if (ec) return unreadable(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return unreadable(ec);
        // Symbolic links are not followed: a link to a recording is not one.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return unreadable(ec);
        if (!fs::is_directory(status)) continue;
        const fs::path folder = it->path();
        Result<Record> record = read(folder);
        if (!record) {
            log::debug(kStoreLog, "skipping {}: {}", folder.string(), record.error().full_text());
            continue;
        }
        found.push_back({folder, std::move(*record)});
    }
    if (ec) return unreadable(ec);
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.record.started_at.time != b.record.started_at.time) return a.record.started_at.time > b.record.started_at.time;
        return a.record.id > b.record.id;
    });
    return found;
}

template <typename Record>
Result<std::vector<StoredRecording<Record>>> scan_as(const fs::path& root) {
    return scan_with<Record>(root, [](const fs::path& folder) { return load_as<Record>(folder); });
}

// A query that can only be a folder's own name.
bool plain_name(std::string_view query) {
    return !query.empty() && query != "last" && query.find_first_of(std::string_view("/.\0", 3)) == std::string_view::npos;
}

bool is_real_directory(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename Record>
Result<StoredRecording<Record>> resolve_as(const fs::path& root, std::string_view raw_query) {
    const std::string query(utf8::trim(raw_query));
    if (plain_name(query)) {
        const fs::path folder = root / query;
        if (is_real_directory(folder)) {
            if (auto record = load_as<Record>(folder); record && record->id == query) {
                return StoredRecording<Record>{folder, std::move(*record)};
            }
        }
    }
    auto listed = scan_as<RecordingHeader>(root);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (listed->empty()) return fail("no recordings found in " + root.string());
    // The listing read headers; the caller may want the whole record.
    auto load = [](const StoredRecording<RecordingHeader>& entry) -> Result<Record> {
        if constexpr (std::is_same_v<Record, RecordingHeader>) {
            return entry.record;
        } else {
            return meta_of(entry.folder);
        }
    };
    if (query == "last") {
        for (const auto& entry : *listed) {
            if (auto record = load(entry)) return StoredRecording<Record>{entry.folder, std::move(*record)};
        }
        return fail("no readable recording in " + root.string());
    }
    for (const auto& entry : *listed) {
        if (entry.record.id != query) continue;
        auto record = load(entry);
        if (!record) return std::unexpected(std::move(record.error()));
        return StoredRecording<Record>{entry.folder, std::move(*record)};
    }
    std::vector<StoredRecording<Record>> matches;
    std::size_t unreadable = 0;
    if (!query.empty()) {
        for (const auto& entry : *listed) {
            if (!entry.record.id.starts_with(query)) continue;
            if (auto record = load(entry)) {
                matches.push_back({entry.folder, std::move(*record)});
            } else {
                ++unreadable;
            }
        }
    }
    if (matches.empty()) return fail("no recording matches '" + query + "'");
    if (matches.size() == 1) return std::move(matches.front());
    std::vector<std::string_view> ids;
    for (const auto& m : matches) ids.push_back(m.record.id);
    std::string text = fmt::format("'{}' matches {} recordings: {}", query, matches.size(), fmt::join(ids, ", "));
    if (unreadable > 0) text += fmt::format(" ({} more could not be read)", unreadable);
    return fail(std::move(text));
}

// The last component of a folder path, also when it ends in "/".
std::string folder_name(const fs::path& folder) {
    fs::path name = folder.filename();
    if (name.empty()) name = folder.parent_path().filename();
    return name.string();
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

Status make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(io_failure("failed to create " + dir.string(), errno));
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    return {};
}

// Creates `root` and its missing parents, each 0700.
Status create_root(const fs::path& root) {
    std::vector<fs::path> missing;
    for (fs::path p = root; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(io_failure("failed to create recordings dir " + root.string(), errno));
        }
    }
    if (::chmod(root.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    return {};
}

Status write_through(const fs::path& file, std::string_view temp_name, std::string_view bytes) {
    auto written = write_atomic_as(file, temp_name, bytes);
    if (written) return {};
    const fs::path temp = file.parent_path() / fs::path(temp_name);
    const int err = written.error().code.value();
    switch (written.error().step) {
        case AtomicWriteStep::Open: return std::unexpected(io_failure("failed to open " + temp.string(), err));
        case AtomicWriteStep::Write: return std::unexpected(io_failure("failed to write " + temp.string(), err));
        case AtomicWriteStep::Rename:
            return std::unexpected(io_failure("failed to rename " + temp.string() + " into place", err));
    }
    return std::unexpected(os_error(err));
}

template <typename Record>
Result<std::vector<StoredRecording<Record>>> logged_scan(const fs::path& root, std::string_view what) {
    auto scanned = scan_as<Record>(root);
    if (!scanned) log::warn(kStoreLog, "failed to scan recordings for {}: {}", what, scanned.error().full_text());
    return scanned;
}

}  // namespace

std::optional<fs::path> recordings_root(const std::optional<std::string>& dir, const std::optional<fs::path>& home,
                                        const std::optional<fs::path>& data_home) {
    const std::string_view trimmed = dir ? utf8::trim(*dir) : std::string_view();
    if (!trimmed.empty()) {
        if (trimmed == "~") return home;
        if (trimmed.starts_with("~/")) {
            if (!home) return std::nullopt;
            return *home / trimmed.substr(2);
        }
        return fs::path(trimmed);
    }
    if (!data_home) return std::nullopt;
    return *data_home / "parlox" / "recordings";
}

std::optional<fs::path> recordings_root(const std::optional<std::string>& dir, const EnvLookup& env) {
    return recordings_root(dir, xdg::home_dir(env), xdg::data_home(env));
}

Error no_recordings_root() { return Error(std::string(xdg::kNoDataDirectory), ErrorKind::Io); }

Result<CreatedRecording> create_recording_dir(const fs::path& root, const Time& started,
                                              const std::optional<std::string>& title) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (auto made = create_root(root); !made) return std::unexpected(std::move(made.error()));
    }
    const std::string base = recording_base_id(started, title ? std::string_view(*title) : std::string_view());
    for (unsigned n = 1;; ++n) {
        std::string id = numbered_recording_id(base, n);
        const fs::path folder = root / id;
        // Alone, not with its parents: a folder another starter made first
        // answers "exists", and this one takes the next name.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(io_failure("failed to create " + folder.string(), errno));
        }
        if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
        if (auto audio = make_private_dir(folder / "audio"); !audio) return std::unexpected(std::move(audio.error()));
        // Without this a power loss could take the new folder, and with it the
        // first record written into it.
        sync_folder(root);
        return CreatedRecording{folder, std::move(id)};
    }
}

Status save_meta(const fs::path& folder, const RecordingMeta& meta) {
    return write_through(folder / kRecordFile, kRecordTempFile, write_recording_meta(meta));
}

Result<RecordingMeta> load_meta(const fs::path& folder) { return meta_of(folder); }
Result<RecordingHeader> load_header(const fs::path& folder) { return header_of(folder); }

Result<std::vector<StoredRecording<RecordingMeta>>> scan_recordings(const fs::path& root) {
    return scan_as<RecordingMeta>(root);
}

Result<std::vector<StoredRecording<RecordingHeader>>> scan_recording_headers(const fs::path& root) {
    return scan_as<RecordingHeader>(root);
}

Result<std::vector<StoredRecording<RecordingHeader>>> scan_recordings_cached(const fs::path& root,
                                                                             ListingCache& previous, ListingCache& next) {
    next.clear();
    return scan_with<RecordingHeader>(root, [&](const fs::path& folder) -> Result<RecordingHeader> {
        const fs::path file = folder / kRecordFile;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return std::unexpected(io_failure("failed to read " + file.string(), errno));
        CachedHeader::ModTime modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::optional<RecordingHeader> header;
        if (auto old = previous.extract(folder.native())) {
            const CachedHeader& was = old.mapped();
            if (was.modified && *was.modified == modified && was.size == size) header = std::move(old.mapped().header);
        }
        if (!header) {
            auto read = header_of(folder);
            if (!read) return std::unexpected(std::move(read.error()));
            header = std::move(*read);
        }
        next[folder.native()] = CachedHeader{*header, modified, size};
        return std::move(*header);
    });
}

std::vector<fs::path> scan_interrupted(const fs::path& root) {
    // Headers only: recovery reads the full record of each one it takes up.
    auto scanned = logged_scan<RecordingHeader>(root, "interrupted ones");
    std::vector<fs::path> out;
    if (!scanned) return out;
    for (const auto& entry : *scanned) {
        const RecordingPhase s = entry.record.status;
        if (s == RecordingPhase::Recording || s == RecordingPhase::Processing) out.push_back(entry.folder);
    }
    return out;
}

std::vector<StoredRecording<RecordingMeta>> scan_network_waiting(const fs::path& root) {
    auto scanned = logged_scan<RecordingMeta>(root, "ones waiting for the network");
    std::vector<StoredRecording<RecordingMeta>> out;
    if (!scanned) return out;
    for (auto it = scanned->rbegin(); it != scanned->rend(); ++it) {
        if (it->record.status == RecordingPhase::Waiting) out.push_back(std::move(*it));
    }
    return out;
}

Result<StoredRecording<RecordingMeta>> resolve_recording(const fs::path& root, std::string_view query) {
    return resolve_as<RecordingMeta>(root, query);
}

Result<fs::path> resolve_recording_dir(const fs::path& root, std::string_view query) {
    auto found = resolve_as<RecordingHeader>(root, query);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(found->folder);
}

Result<fs::path> transcript_md_path(const fs::path& folder, std::string_view id) {
    const bool plain = !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    if (!plain || id != folder_name(folder)) {
        return fail(fmt::format("recording.json in {} has the id '{}', which is not its folder's name", folder.string(), id));
    }
    return folder / (std::string(id) + ".md");
}

fs::path track_file_path(const fs::path& folder, TrackChannel kind) {
    return folder / "audio" / (kind == TrackChannel::Mic ? "mic.wav" : "system.wav");
}

Result<fs::path> track_path(const fs::path& folder, const TrackMeta& track) {
    for (TrackChannel kind : {TrackChannel::Mic, TrackChannel::System}) {
        if (track.file == track_file_path(fs::path(), kind).string()) return track_file_path(folder, kind);
    }
    return fail(fmt::format("recording.json in {} names the track file '{}'; a track is audio/mic.wav or audio/system.wav",
                            folder.string(), track.file));
}

Result<std::uint64_t> free_space(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
    fs::path probe = path;
    for (struct stat st {}; ::stat(probe.c_str(), &st) != 0;) {
        const fs::path parent = probe.parent_path();
        if (parent.empty() || parent == probe) {
            probe = "/";
            break;
        }
        probe = parent;
    }
    struct statvfs vfs {};
    if (::statvfs(probe.c_str(), &vfs) != 0) return std::unexpected(os_error(errno));
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t size = vfs.f_frsize;
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * size;
}

Status save_and_render(const fs::path& folder, const RecordingMeta& meta) {
    auto md = transcript_md_path(folder, meta.id);
    if (!md) return std::unexpected(std::move(md.error()));
    if (auto written = write_file(*md, render_markdown(meta)); !written) return written;
    return save_meta(folder, meta);
}

Status write_file(const fs::path& file, std::string_view bytes) {
    return write_through(file, file.filename().string() + ".tmp", bytes);
}

Status mark_summary_pending(const fs::path& folder, SummaryTrigger trigger) {
    auto meta = load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    meta->summary_pending = trigger;
    return save_meta(folder, *meta);
}

Status clear_summary_pending(const fs::path& folder) {
    auto meta = load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (!meta->summary_pending) return {};
    meta->summary_pending.reset();
    return save_meta(folder, *meta);
}

}  // namespace parlox::recording
