#include <sys/stat.h>

#include "mcp/rules.hpp"
#include "mcp/tools/caches.hpp"
#include "mcp/tools/tools.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {

namespace {

namespace fs = std::filesystem;

// A file the daemon wrote in the folder, not a link to one elsewhere.
bool plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

RecordingFiles files_of(const fs::path& folder, const recording::RecordingMeta& m) {
    RecordingFiles f;
    f.dir = path_text(folder);
    f.recording_json = path_text(folder / recording::kRecordFile);
    // None when the record's id is not its folder's name: the path would
    // point outside it.
    if (auto md = recording::transcript_md_path(folder, m.id); md && plain_file(*md)) f.transcript = path_text(*md);
    if (!m.audio_deleted) {
        // From the channel, never from the track's stored `file`, nor
        // through an `audio` that is a link.
        for (const recording::TrackMeta& track : m.tracks) {
            const fs::path audio = recording::track_file_path(folder, track.kind);
            if (!recording::track_link(folder, track.kind) && plain_file(audio)) f.audio.push_back(path_text(audio));
        }
    }
    return f;
}

// The identity of `<root>/<name>/recording.json` when `name` is a plain
// folder name (not "last") and both are what they seem, no link among them.
std::optional<FileIdentity> record_file_of(const fs::path& root, const std::string& name) {
    if (name.empty() || name == "last" || name.find_first_of(std::string_view("/.\0", 3)) != std::string::npos) {
        return std::nullopt;
    }
    const fs::path folder = root / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (::lstat((folder / recording::kRecordFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

}  // namespace

ToolResult<RecordingInfo> get_recording(const std::filesystem::path& root, const RecordingParams& params,
                                        recording::HeaderCache* headers, RecordingDetailsCache* cache) {
    // Asked by its folder's name, a record read before and unchanged since
    // is taken from the cache; anything else is resolved as always.
    const std::string name(utf8::trim(params.id));
    std::optional<FileIdentity> file;
    std::shared_ptr<const recording::RecordingDetails> details;
    if (cache) {
        file = record_file_of(root, name);
        if (file) details = cache->find(name, *file);
    }
    fs::path folder = root / name;
    if (!details) {
        auto opened = recording::resolve_recording_details(root, params.id, kTranscriptLineChars, headers);
        if (!opened) return std::unexpected(store_failure(opened.error()));
        auto read = std::make_shared<const recording::RecordingDetails>(std::move(opened->record));
        // Taken before the read: a change meanwhile gives the next call
        // another identity, which reads it again.
        if (file && opened->folder == folder) cache->keep(name, *file, read);
        folder = std::move(opened->folder);
        details = std::move(read);
    }
    const recording::RecordingDetails& m = *details;

    RecordingInfo info;
    info.id = m.id;
    info.title = recording::display_title(m.title, m.started_at);
    info.title_source = recording::wire_name(recording::effective_title_source(m));
    info.status = status_word(m.status);
    info.error = m.error;
    info.started_at = rfc3339_seconds(m.started_at);
    if (m.ended_at) info.ended_at = rfc3339_seconds(*m.ended_at);
    info.duration_s = duration_seconds(m);
    info.mic_language = m.mic_language;
    info.system_language = m.system_language;
    for (const recording::Speaker& s : m.speakers) {
        std::optional<std::string> track;
        if (s.channel) track = recording::wire_name(*s.channel);
        info.speakers.push_back({s.id, s.name, s.source, s.talk_ms / 1000, std::move(track)});
    }
    info.participants = m.participants;
    if (has_summary(m.summary)) {
        info.summary = m.summary;
        info.summary_stale = m.summary_stale;
        if (m.summarized_at) info.summarized_at = rfc3339_seconds(*m.summarized_at);
    }
    info.transcript_lines = m.transcript_lines;
    info.backend = m.backend;
    info.model = m.model;
    info.notes = m.errors;
    info.files = files_of(folder, m);
    return info;
}

}  // namespace parlox::mcp
