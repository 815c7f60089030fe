/*
 * Keeps recordings as folders under one root, each with a record file, a transcript, audio and a
 * cache, and finds them again. A scan opens the root once, lists its folders, reads each record
 * and sets aside those whose id is not the folder's name. Resolving a query tries the folder of
 * that name first and scans only when this does not settle it. HeaderCache keeps records between
 * listings under its mutex and reads one again when the identity of its file changed. Writes open
 * the owning folder and replace a file through a temporary name in it.
 */
#include "recording/store.hpp"

#include <dirent.h>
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
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreLog = "parlox::recording::store";

Error os_error(int err) { return Error(std::strerror(err), ErrorKind::Io); }

Error io_failure(std::string message, int err) { return Error::from_errno(std::move(message), err); }

// The recording's folder for a read of its file `name`: a failure to open
// the folder is told as "failed to read <folder>/<name>" with its cause.
Result<OwnedDir> open_folder_to_read(const fs::path& folder, std::string_view name) {
    auto dir = OwnedDir::open(folder);
    if (dir) return dir;
    const std::string file = (folder / name).string();
    // An error number is kept in the new error, so callers can still tell a missing folder from
    // other failures; without one the original error is attached as the cause.
    if (const int err = dir.error().os_error(); err != 0) return std::unexpected(io_failure("failed to read " + file, err));
    Error e("failed to read " + file, ErrorKind::Io);
    e.with_cause(std::move(dir.error()));
    return std::unexpected(std::move(e));
}

template <typename Record, typename Parse>
Result<Record> parse_in(const fs::path& file, const std::string& bytes, Parse parse) {
    auto record = parse(bytes);
    if (!record) return std::unexpected(Error("failed to parse " + file.string()).with_cause(record.error().text()));
    return std::move(*record);
}

template <typename Record, typename Parse>
Result<Record> load_record(const OwnedDir& dir, Parse parse) {
    // The size limit bounds what a damaged or oversized record can make the process load.
    auto bytes = dir.read(kRecordFile, kRecordFileLimit.max_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return parse_in<Record>(dir.path_of(kRecordFile), *bytes, parse);
}

template <typename Record, typename Parse>
Result<Record> load_record(const fs::path& folder, Parse parse) {
    auto dir = open_folder_to_read(folder, kRecordFile);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return load_record<Record>(*dir, parse);
}

Result<RecordingHeader> header_of(const fs::path& folder) {
    return load_record<RecordingHeader>(folder, [](std::string_view b) { return parse_recording_header(b); });
}
Result<RecordingMeta> meta_of(const fs::path& folder) {
    return load_record<RecordingMeta>(folder, [](std::string_view b) { return parse_recording_meta(b); });
}

template <typename Record>
Result<Record> load_as(const fs::path& folder) {
    // Any type but RecordingMeta is read as a header. The branch is chosen at compile time because
    // the two functions return different types, and the one not taken must not have to compile.
    if constexpr (std::is_same_v<Record, RecordingMeta>) {
        return meta_of(folder);
    } else {
        return header_of(folder);
    }
}

// The last component of a folder path, also when it ends in "/".
std::string folder_name(const fs::path& folder) {
    fs::path name = folder.filename();
    // A path such as "a/b/" has an empty filename; its parent path is "a/b", whose filename is the
    // "b" wanted here.
    if (name.empty()) name = folder.parent_path().filename();
    return name.string();
}

Error foreign_id(const fs::path& folder, std::string_view id) {
    return Error(fmt::format("recording.json in {} has the id '{}', which is not its folder's name", folder.string(), id));
}

template <typename Record>
using Stored = StoredRecording<Record>;

// A folder a scan found: its path, and its name in the open root.
struct ScannedFolder {
    // The references point at locals of the scan loop and hold only while the reader runs; a
    // reader that keeps the path or the name must copy it.
    const fs::path& path;
    int root_fd;
    const std::string& name;
};

// Every folder directly under `root` that `read` (given a ScannedFolder)
// gives a record for, newest first. `read` says why it gives none; that
// folder is skipped. So is a record whose id is not its folder's name: it
// goes to `foreign` when given.
std::unexpected<Error> unreadable_root(const fs::path& root, int err) {
    return std::unexpected(Error("failed to read " + root.string(), ErrorKind::Io)
                               .with_cause(Error(std::error_code(err, std::generic_category()).message())));
}

// The recordings folder opened for a scan; an empty descriptor when it does
// not exist. The root itself may be a link the user made.
Result<UniqueFd> open_root(const fs::path& root) {
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only a missing folder is success with an empty descriptor, so callers have to check the
    // result first and then the descriptor in it.
    if (!root_fd && errno != ENOENT) return unreadable_root(root, errno);
    return root_fd;
}

// The names of the folders directly under the open root, in the order the
// file system gives them, into `names` (its strings reused).
Status list_folders(const fs::path& root, int root_fd, std::vector<std::string>& names) {
    // closedir closes the descriptor that fdopendir took over, so the listing works on a duplicate
    // and `root_fd` stays usable for reads relative to it. Duplicates share the read position, so
    // a second listing needs a newly opened root.
    const int listing = ::dup(root_fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        // Saved at once, because the close below may change errno. When fdopendir fails it has not
        // taken over the duplicate, which is still closed here.
        const int err = errno;
        if (listing >= 0) ::close(listing);
        return unreadable_root(root, err);
    }
    std::size_t count = 0;
    // readdir returns null both at the end and on an error; only an errno set to 0 beforehand
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Symbolic links are not followed: a link to a recording is not one.
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems give no entry type. The extra call does not follow links either, so a
        // linked folder is left out in both cases.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(root_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                ::closedir(dir);
                return unreadable_root(root, err);
            }
            is_folder = S_ISDIR(st.st_mode);
        }
        if (is_folder) {
            if (count == names.size()) {
                names.emplace_back(name);
            } else {
                names[count].assign(name);
            }
            ++count;
        }
        // Calls in the loop body may have set errno, which would make the normal end of the
        // listing look like a failed read.
        errno = 0;
    }
    const int read_err = errno;
    ::closedir(dir);
    if (read_err != 0) return unreadable_root(root, read_err);
    // Cuts off names left from an earlier, longer listing. After a failure the vector may mix old
    // and new names, so its content counts only on success.
    names.resize(count);
    return {};
}

// Newest `started_at` first, for one instant the greater id first.
template <typename Record>
bool newer(const Record& a, const Record& b) {
    // Ids decide between equal times, so the order does not depend on how the file system lists
    // the folders.
    if (a.started_at.time != b.started_at.time) return a.started_at.time > b.started_at.time;
    return a.id > b.id;
}

// Every folder directly under `root` that `read` (given a ScannedFolder)
// gives a record for, newest first. `read` says why it gives none; that
// folder is skipped. So is a record whose id is not its folder's name: it
// goes to `foreign` when given.
template <typename Record, typename Read>
Result<std::vector<Stored<Record>>> scan_with(const fs::path& root, Read read, std::vector<Stored<Record>>* foreign = nullptr) {
    std::vector<Stored<Record>> found;
    auto root_fd = open_root(root);
    if (!root_fd) return std::unexpected(std::move(root_fd.error()));
    // A root that does not exist yet is an empty store, not an error.
    if (!*root_fd) return found;
    std::vector<std::string> folders;
    if (auto listed = list_folders(root, root_fd->get(), folders); !listed) return std::unexpected(std::move(listed.error()));
    for (const std::string& name : folders) {
        const fs::path folder = root / name;
        Result<Record> record = read(ScannedFolder{folder, root_fd->get(), name});
        // One unreadable folder does not fail the scan; the reason goes to the debug log.
        if (!record) {
            log::debug(kStoreLog, "skipping {}: {}", folder.string(), record.error().full_text());
            continue;
        }
        // Every reader of the store takes the folder's name for the id; a
        // record that says otherwise is no recording of this store.
        if (record->id != name) {
            log::debug(kStoreLog, "skipping {}: {}", folder.string(), foreign_id(folder, record->id).text());
            if (foreign) foreign->push_back({folder, std::move(*record)});
            continue;
        }
        found.push_back({folder, std::move(*record)});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return newer(a.record, b.record); });
    return found;
}

template <typename Record>
Result<std::vector<Stored<Record>>> scan_as(const fs::path& root, std::vector<Stored<Record>>* foreign = nullptr) {
    return scan_with<Record>(root, [](const ScannedFolder& f) { return load_as<Record>(f.path); }, foreign);
}

// A query that can only be a folder's own name.
bool plain_name(std::string_view query) {
    // "last" is a keyword, and a slash or a dot could lead to another folder than a direct child,
    // as ".." does. The explicit length of 3 keeps the NUL in the set of refused characters. A
    // query with one of these goes through the scan.
    return !query.empty() && query != "last" && query.find_first_of(std::string_view("/.\0", 3)) == std::string_view::npos;
}

bool is_real_directory(const fs::path& p) {
    struct stat st {};
    // Does not follow a link, so a direct lookup accepts the same kind of folder as a scan.
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a resolution scans: the headers, and beside them those whose id is
// not their folder's name.
using HeaderList = Result<std::vector<Stored<RecordingHeader>>>;
using ScanHeaders = json::stream::FnRef<HeaderList(std::vector<Stored<RecordingHeader>>* foreign)>;

// `load` reads the record of a folder; headers come from the scan itself.
template <typename Record, typename Load>
Result<Stored<Record>> resolve_with(const fs::path& root, std::string_view raw_query, Load load, ScanHeaders scan) {
    const std::string query(utf8::trim(raw_query));
    if (plain_name(query)) {
        const fs::path folder = root / query;
        if (is_real_directory(folder)) {
            // A record that does not load here is no final answer: the query may still be the
            // beginning of other ids, so the scan below decides.
            if (auto record = load(folder); record) {
                if (record->id != query) return std::unexpected(foreign_id(folder, record->id));
                return Stored<Record>{folder, std::move(*record)};
            }
        }
    }
    std::vector<Stored<RecordingHeader>> foreign;
    auto listed = scan(&foreign);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Asked by the id it claims or by its folder's name, a record whose id is
    // not its folder's name is refused, not passed over.
    for (const auto& entry : foreign) {
        if (entry.record.id == query || folder_name(entry.folder) == query) {
            return std::unexpected(foreign_id(entry.folder, entry.record.id));
        }
    }
    if (listed->empty()) return fail("no recordings found in " + root.string());
    // The listing read headers; the caller may want the whole record.
    auto load_entry = [&load](const Stored<RecordingHeader>& entry) -> Result<Record> {
        // A caller that wants headers gets the one the scan already read, with no second read of
        // the file.
        if constexpr (std::is_same_v<Record, RecordingHeader>) {
            return entry.record;
        } else {
            return load(entry.folder);
        }
    };
    if (query == "last") {
        for (const auto& entry : *listed) {
            // Tries from the newest on, so a newest recording whose record does not load is passed
            // over for the next one that does.
            if (auto record = load_entry(entry)) return Stored<Record>{entry.folder, std::move(*record)};
        }
        return fail("no readable recording in " + root.string());
    }
    // An exact id is looked for before prefixes, otherwise a recording whose id also begins a
    // longer one could not be named. Here a failed load is reported, since the user asked for this
    // very recording.
    for (const auto& entry : *listed) {
        if (entry.record.id != query) continue;
        auto record = load_entry(entry);
        if (!record) return std::unexpected(std::move(record.error()));
        return Stored<Record>{entry.folder, std::move(*record)};
    }
    std::vector<const Stored<RecordingHeader>*> matches;
    // An empty string is a prefix of everything; without this check an empty query would match the
    // whole store.
    if (!query.empty()) {
        for (const auto& entry : *listed) {
            if (entry.record.id.starts_with(query)) matches.push_back(&entry);
        }
    }
    std::optional<Stored<Record>> only;
    // Views into the headers held by `listed`, which lives until the function returns.
    std::vector<std::string_view> ids;
    std::size_t unreadable = 0;
    // Loads each match, so that only readable ones count as candidates. With three matches of
    // which two do not load, the third is the answer; with two that load, the error names both ids
    // and tells how many more could not be read.
    for (const Stored<RecordingHeader>* entry : matches) {
        auto record = load_entry(*entry);
        if (!record) {
            ++unreadable;
            continue;
        }
        ids.push_back(entry->record.id);
        if (!only) only = Stored<Record>{entry->folder, std::move(*record)};
    }
    if (ids.empty()) return fail("no recording matches '" + query + "'");
    if (ids.size() == 1) return std::move(*only);
    std::string text = fmt::format("'{}' matches {} recordings: {}", query, ids.size(), fmt::join(ids, ", "));
    if (unreadable > 0) text += fmt::format(" ({} more could not be read)", unreadable);
    return fail(std::move(text));
}

template <typename Record>
Result<Stored<Record>> resolve_as(const fs::path& root, std::string_view query) {
    return resolve_with<Record>(
        root, query, [](const fs::path& folder) { return load_as<Record>(folder); },
        [&root](std::vector<Stored<RecordingHeader>>* foreign) { return scan_as<RecordingHeader>(root, foreign); });
}

// Best effort: a failure to open or sync is not reported, and callers carry on without it.
void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

Status make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(io_failure("failed to create " + dir.string(), errno));
    // The umask can take bits away from the mode given to mkdir; chmod sets the exact one. An
    // existing folder is an error here, unlike in create_root.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    return {};
}

// Creates `root` and its missing parents, each 0700.
Status create_root(const fs::path& root) {
    std::vector<fs::path> missing;
    // Walks up from `root` and collects what is missing until a folder exists. A relative path
    // ends with an empty parent, an absolute one at "/", which is its own parent and would
    // otherwise loop for ever.
    for (fs::path p = root; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // The list runs from the innermost folder out, so it is created from the back. For /a/b/c with
    // only /a present it holds c, b, and b is made first. A folder that appeared in the meantime
    // is accepted.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(io_failure("failed to create recordings dir " + root.string(), errno));
        }
    }
    if (::chmod(root.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    return {};
}

// Replaces the file `name` of `folder` through `temp_name`; a failure to
// open the folder is told as one to open the temporary.
Status replace_in(const fs::path& folder, std::string_view name, std::string_view temp_name, std::string_view bytes) {
    auto dir = OwnedDir::open(folder);
    if (!dir) {
        const fs::path temp = folder / temp_name;
        if (const int err = dir.error().os_error(); err != 0) {
            return std::unexpected(io_failure("failed to open " + temp.string(), err));
        }
        Error e("failed to write " + (folder / name).string(), ErrorKind::Io);
        e.with_cause(std::move(dir.error()));
        return std::unexpected(std::move(e));
    }
    return dir->replace(name, temp_name, bytes);
}

// Logs a failed scan for callers that have no error to return; the failure is still handed back so
// that they can stop.
template <typename Record>
Result<std::vector<StoredRecording<Record>>> logged_scan(const fs::path& root, std::string_view what) {
    auto scanned = scan_as<Record>(root);
    if (!scanned) log::warn(kStoreLog, "failed to scan recordings for {}: {}", what, scanned.error().full_text());
    return scanned;
}

}  // namespace

std::optional<fs::path> recordings_root(const std::optional<std::string>& dir, const std::optional<fs::path>& home,
                                        const std::optional<fs::path>& data_home) {
    // A setting of blanks only counts as unset and gives the default place. "~" and "~/x" are
    // based on the home directory and give none when that is unknown; a form such as "~name/x" is
    // taken literally as a path.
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
    // Tries one numbered name after another until mkdir succeeds. mkdir both checks and creates in
    // one call, so two starters with the same time and title cannot get the same folder.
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
    return replace_in(folder, kRecordFile, kRecordTempFile, write_recording_meta(meta));
}

Result<RecordingMeta> load_meta(const fs::path& folder) { return meta_of(folder); }
Result<RecordingHeader> load_header(const fs::path& folder) { return header_of(folder); }

Result<std::string> read_record_bytes(const fs::path& folder) {
    auto dir = open_folder_to_read(folder, kRecordFile);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->read(kRecordFile, kRecordFileLimit.max_bytes);
}

Result<std::vector<StoredRecording<RecordingMeta>>> scan_recordings(const fs::path& root) {
    return scan_as<RecordingMeta>(root);
}

Result<std::vector<StoredRecording<RecordingHeader>>> scan_recording_headers(const fs::path& root) {
    return scan_as<RecordingHeader>(root);
}

namespace {

HeaderList cached_scan(const fs::path& root, ListingCache& previous, ListingCache& next,
                       std::vector<Stored<RecordingHeader>>* foreign) {
    // `previous` and `next` must be different maps: this empties the one, and the other supplies
    // the headers to reuse.
    next.clear();
    return scan_with<RecordingHeader>(root, [&](const ScannedFolder& scanned) -> Result<RecordingHeader> {
        const fs::path& folder = scanned.path;
        // One call per folder while nothing changed, from the open root.
        // Taken before the read, so a file replaced meanwhile is read again
        // next time.
        auto file = file_identity_at(scanned.root_fd, scanned.name + "/" + std::string(kRecordFile), folder / kRecordFile);
        if (!file) return std::unexpected(std::move(file.error()));
        std::optional<RecordingHeader> header;
        // extract takes the entry out of `previous`, so its header can be moved instead of copied.
        // That uses `previous` up as the scan proceeds; what belongs to the next scan is in
        // `next`.
        if (auto old = previous.extract(folder.native()); old && old.mapped().file == *file) {
            header = std::move(old.mapped().header);
        }
        if (!header) {
            auto read = header_of(folder);
            if (!read) return std::unexpected(std::move(read.error()));
            header = std::move(*read);
        }
        constexpr std::int64_t kSecond = 1'000'000'000;
        std::int64_t seconds = file->modified_ns / kSecond, rest = file->modified_ns % kSecond;
        // Division rounds towards zero, while the time needs a remainder from 0 up. A time of -1
        // ns gives 0 s and -1 at first, and becomes -1 s and 999,999,999 ns.
        if (rest < 0) {
            rest += kSecond;
            --seconds;
        }
        const CachedHeader::ModTime modified{seconds, static_cast<std::uint32_t>(rest)};
        // The header is copied into the cache before the return below moves it out. Records with a
        // foreign id are cached as well, because scan_with compares the id only after this
        // returns.
        next[folder.native()] = CachedHeader{*header, modified, *file};
        return std::move(*header);
    }, foreign);
}

// The record of a folder read for its details, the transcript only counted.
Result<RecordingDetails> details_of(const fs::path& folder, std::size_t line_chars) {
    auto bytes = read_record_bytes(folder);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    TranscriptLineCounter lines(line_chars);
    // The callback takes the transcript's segments as they are parsed, and the counter gets each
    // one for its line count.
    auto meta = parse_recording_meta(*bytes, [&lines](TranscriptSegment&& segment) { lines.add(segment); });
    if (!meta) {
        return std::unexpected(
            Error("failed to parse " + (folder / kRecordFile).string()).with_cause(meta.error().text()));
    }
    RecordingDetails details;
    // Fills the part that details share with the plain record; the line count is then added beside
    // it.
    static_cast<RecordingMeta&>(details) = std::move(*meta);
    details.transcript_lines = lines.lines();
    return details;
}

}  // namespace

Result<std::vector<StoredRecording<RecordingHeader>>> scan_recordings_cached(const fs::path& root,
                                                                             ListingCache& previous, ListingCache& next) {
    return cached_scan(root, previous, next, nullptr);
}

namespace {

// What of a record's file a keyed listing reads first: the members before the
// transcript, which the writer puts first.
constexpr std::size_t kKeyHead = 4096;

// The key from the head of the folder's record, read from the open root with
// no link followed; none when the head does not hold it.
std::optional<RecordingKey> key_from_head(int root_fd, const std::string& name) {
    // Opened relative to the root that was listed, so the name is looked up in that same folder
    // even if the root's path was changed since.
    UniqueFd folder(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::nullopt;
    auto file = open_regular_file_at(folder.get(), std::string(kRecordFile), LinkRule::Refuse);
    if (!file) return std::nullopt;
    char head[kKeyHead];
    ssize_t n = 0;
    do {
        // One read is enough: if it brings too little for the key, the caller falls back to the
        // header. Only an interrupted call is repeated.
        n = ::read(file->get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return parse_recording_key(std::string_view(head, static_cast<std::size_t>(n)));
}

// The folder's record as a listing keeps it; null when it does not read.
std::shared_ptr<const ListedRecording> read_listed(const fs::path& root, int root_fd, const std::string& name,
                                                   const FileIdentity& file) {
    fs::path folder = root / name;
    // With the key in the head of the file, the rest stays unread until header() is asked for. A
    // listing of many folders then costs a short read for each new or changed one.
    if (auto key = key_from_head(root_fd, name)) return std::make_shared<ListedRecording>(std::move(folder), file, std::move(*key));
    // Not in its head (another form, a long title, a damaged file): the
    // header tells, or the record is no recording.
    auto header = header_of(folder);
    if (!header) {
        log::debug(kStoreLog, "skipping {}: {}", folder.string(), header.error().full_text());
        return nullptr;
    }
    // Copied out before the header itself is moved into the record on the next line.
    RecordingKey key{header->id, header->title, header->started_at};
    return std::make_shared<ListedRecording>(std::move(folder), file, std::move(key), std::move(*header));
}

}  // namespace

// A record made with its header counts as read, so header() returns it without touching the file.
ListedRecording::ListedRecording(fs::path folder, FileIdentity file, RecordingKey key, std::optional<RecordingHeader> header)
    : folder_(std::move(folder)), file_(file), key_(std::move(key)), read_(header.has_value()), header_(std::move(header)) {}

// Reads the header on the first call and keeps the outcome, including a failure, so that later
// calls return null without trying again. The mutex lets several threads ask at once. The header
// is not changed after that first read, so the returned pointer is good for as long as this object
// lives.
const RecordingHeader* ListedRecording::header() const {
    std::lock_guard guard(mutex_);
    if (!read_) {
        // Set before the read, so that each way out of it counts as the one attempt.
        read_ = true;
        auto read = header_of(folder_);
        if (!read) {
            log::debug(kStoreLog, "skipping {}: {}", folder_.string(), read.error().full_text());
        } else if (read->id != key_.id) {
            // Replaced since its key was read: the next listing reads it again.
            log::debug(kStoreLog, "skipping {}: {}", folder_.string(), foreign_id(folder_, read->id).text());
        } else {
            header_ = std::move(*read);
        }
    }
    return header_ ? &*header_ : nullptr;
}

namespace {

// Heap order: the newest on top. The key's instant sits beside the pointer,
// so that ordering a large store reads no record but on a tie.
bool older_slot(const NewestFirst::Slot& a, const NewestFirst::Slot& b) {
    // std heaps keep the largest element on top, so "older" has to mean "less" for the newest to
    // come out first.
    if (a.started != b.started) return a.started < b.started;
    return a.record->key().id < b.record->key().id;
}

}  // namespace

// A heap is built in linear time and each next() costs a logarithmic step, which suits callers
// that need only the first few. The slots hold plain pointers to records kept alive by `owned_`;
// the records do not move when this object is moved.
NewestFirst::NewestFirst(std::vector<std::shared_ptr<const ListedRecording>> recordings) : owned_(std::move(recordings)) {
    heap_.reserve(owned_.size());
    for (const auto& r : owned_) heap_.push_back({r->key().started_at.time, r.get()});
    std::make_heap(heap_.begin(), heap_.end(), older_slot);
}

const ListedRecording* NewestFirst::next() {
    if (heap_.empty()) return nullptr;
    // Moves the newest slot to the back, where it is taken and removed. The comparison must be the
    // one the heap was built with.
    std::pop_heap(heap_.begin(), heap_.end(), older_slot);
    // Still owned by this object, so the pointer must not be used after the NewestFirst is gone.
    const ListedRecording* taken = heap_.back().record;
    heap_.pop_back();
    return taken;
}

// Lists the store and reads only what is new or changed since the last call. The mutex covers the
// cached records, the root, the pass number and the reused name list for the whole listing, so
// concurrent callers take turns.
Result<NewestFirst> HeaderCache::list(const fs::path& root, std::vector<std::shared_ptr<const ListedRecording>>* foreign) {
    std::lock_guard guard(mutex_);
    // Entries are keyed by bare folder name, which means something else under another root.
    if (root != root_) {
        records_.clear();
        root_ = root;
    }
    auto root_fd = open_root(root);
    if (!root_fd) return std::unexpected(std::move(root_fd.error()));
    if (!*root_fd) {
        records_.clear();
        return NewestFirst({});
    }
    // A failed listing keeps what the last one saw.
    if (auto listed = list_folders(root, root_fd->get(), names_); !listed) return std::unexpected(std::move(listed.error()));
    // Marks the entries seen by this listing; those left with an older number are removed at the
    // end.
    ++pass_;
    std::size_t kept = 0;
    std::vector<std::shared_ptr<const ListedRecording>> found;
    found.reserve(names_.size());
    std::string relative;
    for (const std::string& name : names_) {
        // One call per folder while nothing changed, from the open root.
        // Taken before the read, so a file replaced meanwhile is read again
        // next time.
        relative.assign(name).append("/").append(kRecordFile);
        struct stat st {};
        // A record file that is a link is refused like a missing one. The entry does not get the
        // current pass number, so an earlier cached record of that folder is dropped below.
        if (::fstatat(root_fd->get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
            // Called for its error text. If it succeeds, the file changed between the two calls,
            // and the log says so.
            auto file = file_identity_at(root_fd->get(), relative, root / relative);
            log::debug(kStoreLog, "skipping {}: {}", (root / name).string(),
                       file ? "recording.json changed while it was listed" : file.error().full_text());
            continue;
        }
        const FileIdentity file = identity_of(st);
        auto [at, added] = records_.try_emplace(name);
        Cached& cached = at->second;
        if (added || cached.file != file) {
            cached.file = file;
            // Null when the record does not read, and this is kept too: a damaged file is not
            // parsed again until its identity changes.
            cached.record = read_listed(root, root_fd->get(), name, file);
        }
        // Set before the null check, so that entries for unreadable records survive the clean-up
        // as well.
        cached.pass = pass_;
        ++kept;
        if (!cached.record) continue;
        if (cached.record->key().id != name) {
            log::debug(kStoreLog, "skipping {}: {}", cached.record->folder().string(),
                       foreign_id(cached.record->folder(), cached.record->key().id).text());
            if (foreign) foreign->push_back(cached.record);
        } else {
            found.push_back(cached.record);
        }
    }
    // What this listing did not see goes.
    if (kept != records_.size()) std::erase_if(records_, [this](const auto& entry) { return entry.second.pass != pass_; });
    return NewestFirst(std::move(found));
}

Result<std::vector<StoredRecording<RecordingHeader>>> HeaderCache::scan(
    const fs::path& root, std::vector<StoredRecording<RecordingHeader>>* foreign) {
    std::vector<std::shared_ptr<const ListedRecording>> strangers;
    // Strangers are gathered only when the caller gave a vector for them, so the loop over them
    // below has nothing to do, and does not touch `foreign`, when it is null.
    auto listed = list(root, foreign ? &strangers : nullptr);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<StoredRecording<RecordingHeader>> out;
    out.reserve(listed->left());
    while (const ListedRecording* record = listed->next()) {
        // The listing may hold only the key; this is where the header is read if needed. A record
        // whose header does not load, or was replaced by one with another id, is left out.
        if (const RecordingHeader* header = record->header()) out.push_back({record->folder(), *header});
    }
    for (const auto& record : strangers) {
        if (const RecordingHeader* header = record->header()) foreign->push_back({record->folder(), *header});
    }
    return out;
}

std::vector<fs::path> scan_interrupted(const fs::path& root) {
    // Headers only: recovery reads the full record of each one it takes up.
    auto scanned = logged_scan<RecordingHeader>(root, "interrupted ones");
    std::vector<fs::path> out;
    if (!scanned) return out;
    for (const auto& entry : *scanned) {
        const RecordingPhase s = entry.record.status;
        // Both states mean work that was under way. If the scan itself failed, the result is an
        // empty list and the reason is in the log.
        if (s == RecordingPhase::Recording || s == RecordingPhase::Processing) out.push_back(entry.folder);
    }
    return out;
}

std::vector<StoredRecording<RecordingMeta>> scan_network_waiting(const fs::path& root) {
    auto scanned = logged_scan<RecordingMeta>(root, "ones waiting for the network");
    std::vector<StoredRecording<RecordingMeta>> out;
    if (!scanned) return out;
    // The scan gives the newest first; going backwards hands out the waiting recordings oldest
    // first. Each one taken is moved out of the scan's result.
    for (auto it = scanned->rbegin(); it != scanned->rend(); ++it) {
        if (it->record.status == RecordingPhase::Waiting) out.push_back(std::move(*it));
    }
    return out;
}

// With a cache, the headers used for matching come from it; the record that is returned is still
// read in full from its folder.
Result<StoredRecording<RecordingMeta>> resolve_recording(const fs::path& root, std::string_view query, HeaderCache* headers) {
    if (!headers) return resolve_as<RecordingMeta>(root, query);
    return resolve_with<RecordingMeta>(
        root, query, [](const fs::path& folder) { return meta_of(folder); },
        [&](std::vector<Stored<RecordingHeader>>* foreign) { return headers->scan(root, foreign); });
}

Result<StoredRecording<RecordingDetails>> resolve_recording_details(const fs::path& root, std::string_view query,
                                                                    std::size_t line_chars, HeaderCache* headers) {
    const auto load = [line_chars](const fs::path& folder) { return details_of(folder, line_chars); };
    if (!headers) {
        // Without a cache the folders are scanned afresh. In both cases only the headers are
        // listed, and the details are loaded for the folders that match the query.
        return resolve_with<RecordingDetails>(root, query, load, [&root](std::vector<Stored<RecordingHeader>>* foreign) {
            return scan_as<RecordingHeader>(root, foreign);
        });
    }
    return resolve_with<RecordingDetails>(root, query, load, [&](std::vector<Stored<RecordingHeader>>* foreign) {
        return headers->scan(root, foreign);
    });
}

Result<fs::path> resolve_recording_dir(const fs::path& root, std::string_view query) {
    auto found = resolve_as<RecordingHeader>(root, query);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(found->folder);
}

Result<fs::path> transcript_md_path(const fs::path& folder, std::string_view id) {
    // The id becomes a file name, so it must be a single path component: no slash, no NUL, not "."
    // or "..". It must also be the folder's own name, as everywhere in the store. Dots inside an
    // id are fine here, unlike in plain_name.
    const bool plain = !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    if (!plain || id != folder_name(folder)) return std::unexpected(foreign_id(folder, id));
    return folder / (std::string(id) + ".md");
}

fs::path track_file_path(const fs::path& folder, TrackChannel kind) {
    return folder / "audio" / (kind == TrackChannel::Mic ? "mic.wav" : "system.wav");
}

Result<fs::path> track_path(const fs::path& folder, const TrackMeta& track) {
    for (TrackChannel kind : {TrackChannel::Mic, TrackChannel::System}) {
        // The text in the record is only compared with the two names a track can have, and the
        // path is built from the constants. A record that names some other file gets an error
        // instead of a path.
        if (track.file == track_file_path(fs::path(), kind).string()) return track_file_path(folder, kind);
    }
    return fail(fmt::format("recording.json in {} names the track file '{}'; a track is audio/mic.wav or audio/system.wav",
                            folder.string(), track.file));
}

Result<std::uint64_t> free_space(const fs::path& path) {
    // The system calls below read the path up to the first NUL and would measure a different,
    // shorter one.
    if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
    fs::path probe = path;
    // The folder may not exist yet, so this climbs to the nearest ancestor that does. If only /a
    // exists, /a/b/c is measured at /a. A path with no ancestor left is measured at "/".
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
    // The blocks open to ordinary users, without those reserved for root, counted in units of
    // f_frsize.
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t size = vfs.f_frsize;
    // Returns the largest value when the product would overflow, so a huge file system does not
    // appear nearly full.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * size;
}

Status save_and_render(const fs::path& folder, const RecordingMeta& meta) {
    auto md = transcript_md_path(folder, meta.id);
    if (!md) return std::unexpected(std::move(md.error()));
    const std::string name = md->filename().string();
    // The transcript is written first. If that fails, the record keeps its old state and does not
    // announce a result whose text was not written.
    if (auto written = replace_in(folder, name, name + ".tmp", render_markdown(meta)); !written) return written;
    return save_meta(folder, meta);
}

Result<std::string> read_transcript(const fs::path& folder, std::string_view id) {
    auto md = transcript_md_path(folder, id);
    if (!md) return std::unexpected(std::move(md.error()));
    const std::string name = md->filename().string();
    auto dir = open_folder_to_read(folder, name);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->read(name, kTranscriptFileLimit.max_bytes);
}

std::optional<Error> link_inside(const fs::path& folder, std::string_view relative) {
    auto dir = OwnedDir::open(folder);
    if (!dir) {
        // A folder that cannot be opened for a system reason, such as not existing, is not
        // reported as a link. An error without a system number is the finding itself and is
        // returned.
        if (dir.error().os_error() != 0) return std::nullopt;
        return std::move(dir.error());
    }
    return dir->link_on_way(relative);
}

std::optional<Error> track_link(const fs::path& folder, TrackChannel kind) {
    return link_inside(folder, track_file_path(fs::path(), kind).string());
}

namespace {

// The name of a cache file in `.cache`, or none for a path that is not one.
std::optional<std::string> cache_file_name(const fs::path& file) {
    // Accepts only paths of the form <recording>/<cache folder>/<name>, judged by the text of the
    // path alone. The functions below rely on it when they step two parents up to the recording's
    // folder.
    if (file.parent_path().filename() != kCacheFolder) return std::nullopt;
    std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

Error not_a_cache_file(const fs::path& file) {
    return Error(file.string() + " is not a file in a recording's " + std::string(kCacheFolder) + " folder");
}

}  // namespace

Result<std::string> read_cache_file(const fs::path& file) {
    auto name = cache_file_name(file);
    if (!name) return std::unexpected(not_a_cache_file(file));
    const std::string relative = std::string(kCacheFolder) + "/" + *name;
    // Opens the recording's folder and reaches the file by a relative path, so the cache folder is
    // looked up from the opened recording too.
    auto dir = open_folder_to_read(file.parent_path().parent_path(), relative);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->read(relative, kCacheFileLimit.max_bytes);
}

namespace {

// Opens the cache folder under the parent of `cache_dir`, using the constant name and not the last
// part of the path. Callers must therefore have checked that this part is the cache folder's name.
Result<OwnedDir> cache_folder_of(const fs::path& cache_dir) {
    auto dir = OwnedDir::open(cache_dir.parent_path());
    auto cache = dir ? dir->folder(kCacheFolder, true) : Result<OwnedDir>(std::unexpected(std::move(dir.error())));
    if (cache) return cache;
    Error e("failed to create " + cache_dir.string());
    e.with_cause(std::move(cache.error()));
    return std::unexpected(std::move(e));
}

}  // namespace

Status write_cache_file(const fs::path& file, std::string_view bytes) {
    auto name = cache_file_name(file);
    if (!name) return std::unexpected(not_a_cache_file(file));
    auto cache = cache_folder_of(file.parent_path());
    if (!cache) return std::unexpected(std::move(cache.error()));
    // The temporary carries the name of its target, so writes of different cache files do not
    // share one.
    return cache->replace(*name, *name + ".tmp", bytes);
}

Status remove_cache_file(const fs::path& file) {
    auto name = cache_file_name(file);
    if (!name) return std::unexpected(not_a_cache_file(file));
    auto dir = OwnedDir::open(file.parent_path().parent_path());
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->remove_tree(std::string(kCacheFolder) + "/" + *name);
}

Status make_cache_folder(const fs::path& cache_dir) {
    if (cache_dir.filename() != kCacheFolder) return fail(cache_dir.string() + " is not a recording's cache folder");
    auto cache = cache_folder_of(cache_dir);
    if (!cache) return std::unexpected(std::move(cache.error()));
    return {};
}

Status delete_recording_folder(const fs::path& folder) {
    // Wraps whatever went wrong in one message that names the recording's folder, with the detail
    // as its cause.
    const auto failed = [&folder](Error cause) {
        Error e("failed to delete " + folder.string(), ErrorKind::Io);
        e.with_cause(std::move(cause));
        return std::unexpected(std::move(e));
    };
    auto dir = OwnedDir::open(folder);
    if (!dir) return failed(std::move(dir.error()));
    auto names = dir->names();
    if (!names) return failed(std::move(names.error()));
    for (const std::string& name : *names) {
        // The first entry that cannot be removed ends the deletion; what was removed before it
        // stays removed, and a later call can go on from there.
        if (Status removed = dir->remove_tree(name); !removed) return failed(std::move(removed.error()));
    }
    // rmdir takes only an empty folder, hence the loop before it; a file added in the meantime
    // makes it fail. A folder that is already gone counts as deleted.
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return failed(os_error(errno));
    return {};
}

// Reads the whole record, sets one field and writes everything back. The file is not held in
// between, so no other writer may save the record during this call.
Status mark_summary_pending(const fs::path& folder, SummaryTrigger trigger) {
    auto meta = load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    meta->summary_pending = trigger;
    return save_meta(folder, *meta);
}

Status clear_summary_pending(const fs::path& folder) {
    auto meta = load_meta(folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // Nothing to clear means no write, so the record file keeps its identity and cached listings
    // need not read it again.
    if (!meta->summary_pending) return {};
    meta->summary_pending.reset();
    return save_meta(folder, *meta);
}

}  // namespace parlox::recording
