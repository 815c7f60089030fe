/*
 * Builds recordings on disk from plain structs and turns a folder tree into text that can be
 * compared. A test fills a Record with its tracks, voices and lines, record_text renders it as
 * JSON, and put writes that as recording.json in a folder under the root. put_bytes skips the
 * struct, for content a Record cannot express. A snapshot taken once the tree is built is then
 * compared with one taken after the code under test has run.
 */
#pragma once

// Recordings stores for the MCP tests, written as text in the form the
// daemon stores (its member order), not through the store's own writer; and
// a snapshot of a folder tree to show that nothing in it changed.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace parlox::mcp::testing {

namespace fs = std::filesystem;

// Tests fill this by position, as in {"mic", "audio/mic.wav", 0, 16000}, so the member order must
// stay.
struct Track {
    std::string kind = "mic";
    std::string file = "audio/mic.wav";
    // Signed, as a track may have a negative offset such as -250.
    std::int64_t offset_ms = 0;
    std::uint64_t samples = 0;
};

struct Voice {
    std::string id;
    std::string name;
    std::string source = "llm";
    std::uint64_t talk_ms = 0;
    std::optional<std::string> channel;
};

struct Line {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string speaker;
    std::string text;
    // Last and defaulted, so a line given with four values counts as "system".
    std::string channel = "system";
};

// Tests use designated initializers, which C++ accepts only in declaration order: moving a member
// breaks them.
struct Record {
    std::string id;
    std::string started_at;
    std::optional<std::string> title;
    std::optional<std::string> title_source;  // none: a record older than the field
    std::string status = "done";
    std::optional<std::string> ended_at;
    std::uint32_t sample_rate = 16000;
    std::vector<Track> tracks;
    std::optional<std::string> mic_language;
    std::optional<std::string> system_language;
    std::vector<std::string> participants;
    std::optional<std::string> backend;
    std::optional<std::string> model;
    std::vector<Voice> speakers;
    std::vector<Line> segments;
    std::vector<std::string> errors;
    std::optional<std::string> error;
    bool audio_deleted = false;
    std::optional<std::string> summary;
    std::optional<std::string> summarized_at;
    bool summary_stale = false;
};

// Keeps the key in the file with a null value. Members that must be absent when unset are guarded
// by an if in record_text instead.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// `recording.json` as the daemon writes it.
inline std::string record_text(const Record& r) {
    using J = nlohmann::ordered_json;
    // An ordered_json keeps insertion order, so the order of these statements is the member order
    // of the file; plain json would sort the keys.
    J j;
    j["version"] = 1;
    j["id"] = r.id;
    j["title"] = or_null(r.title);
    if (r.title_source) j["title_source"] = *r.title_source;
    j["status"] = r.status;
    j["started_at"] = r.started_at;
    j["ended_at"] = or_null(r.ended_at);
    // Follows from ended_at alone: a record with no end has a null reason.
    j["end_reason"] = r.ended_at ? J("stopped") : J(nullptr);
    j["sample_rate"] = r.sample_rate;
    // Set explicitly, since a record without tracks would otherwise hold null instead of [].
    j["tracks"] = J::array();
    for (const Track& t : r.tracks) {
        j["tracks"].push_back(J{{"kind", t.kind},
                                {"file", t.file},
                                {"device", "a device"},
                                {"offset_ms", t.offset_ms},
                                {"samples", t.samples}});
    }
    j["mic_language"] = or_null(r.mic_language);
    j["system_language"] = or_null(r.system_language);
    j["others_label"] = nullptr;
    j["shared_mic"] = nullptr;
    j["num_speakers"] = nullptr;
    j["participants"] = r.participants;
    j["speaker_names"] = J::object();
    j["diarization"] = nullptr;
    j["backend"] = or_null(r.backend);
    j["model"] = or_null(r.model);
    j["speakers"] = J::array();
    for (const Voice& v : r.speakers) {
        J s{{"id", v.id}, {"name", v.name}, {"source", v.source}, {"talk_ms", v.talk_ms}};
        if (v.channel) s["channel"] = *v.channel;
        j["speakers"].push_back(std::move(s));
    }
    j["segments"] = J::array();
    for (const Line& l : r.segments) {
        j["segments"].push_back(
            J{{"start_ms", l.start_ms}, {"end_ms", l.end_ms}, {"speaker", l.speaker}, {"channel", l.channel}, {"text", l.text}});
    }
    // An empty list gives the text "errors": [], which ToolStore searches for and replaces to
    // spoil one record; another spacing would break that replacement.
    j["errors"] = r.errors;
    j["error"] = or_null(r.error);
    j["audio_deleted"] = r.audio_deleted;
    j["attempts"] = 0;
    j["network_wait"] = nullptr;
    if (r.summary) j["summary"] = *r.summary;
    if (r.summarized_at) j["summarized_at"] = *r.summarized_at;
    // Absent only when there is neither a summary nor a set flag, so a stale mark without a
    // summary can still be written.
    if (r.summary || r.summary_stale) j["summary_stale"] = r.summary_stale;
    return j.dump(2);
}

// The record in <root>/<folder> (its id when no folder is named).
inline fs::path put(const fs::path& root, const Record& r, const std::string& folder = {}) {
    // An id such as "../x" would lead out of the root, so a record like that needs a folder name.
    const fs::path dir = root / (folder.empty() ? r.id : folder);
    fs::create_directories(dir);
    parlox::testing::write_file(dir / "recording.json", record_text(r));
    return dir;
}

// The bytes go in unchecked, so they may be cut-off JSON or a record in array form.
inline fs::path put_bytes(const fs::path& root, const std::string& folder, const std::string& bytes) {
    const fs::path dir = root / folder;
    fs::create_directories(dir);
    parlox::testing::write_file(dir / "recording.json", bytes);
    return dir;
}

// Every entry under a folder with its kind, size, modification time and
// bytes (links: their target; FIFOs: their kind alone, as reading one is a
// write to it): equal snapshots mean nothing was written.
using TreeSnapshot = std::map<std::string, std::string>;

// Keys are full paths, so only snapshots of the same top compare equal. Links to folders are
// listed but not entered, and a missing top gives an empty map instead of throwing.
inline TreeSnapshot snapshot(const fs::path& top) {
    TreeSnapshot out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        // lstat describes a link itself, so a link with no target still gets an entry.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISFIFO(st.st_mode)) {
            out[it->path().string()] = "fifo";
            continue;
        }
        // The mode holds the permissions too, and the modification time shows a rewrite with the
        // same bytes. Access time is left out, so reading the store does not count as a change.
        std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) facts += " " + parlox::testing::read_file(it->path());
        if (S_ISLNK(st.st_mode)) facts += " -> " + fs::read_symlink(it->path()).string();
        out[it->path().string()] = std::move(facts);
    }
    return out;
}

}  // namespace parlox::mcp::testing
