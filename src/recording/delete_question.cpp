/*
 * Builds the deletion prompt in two layers: delete_question gathers the facts from the stored
 * record and the disk, and delete_confirm_text turns them into a sentence without touching files.
 * Audio and transcript are probed on disk, while the summary is taken from the record alone.
 */
#include "recording/delete_question.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "recording/store.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

// A path that could not be built counts as absent, as does a failed status call. The link itself
// is examined, so a dangling symbolic link still counts as present.
bool exists(const Result<std::filesystem::path>& path) {
    if (!path) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) && !ec;
}

}  // namespace

std::string short_duration(std::int64_t seconds) {
    const std::int64_t secs = std::max<std::int64_t>(seconds, 0);
    // Units are cut, not rounded: 119 gives "1m", 7384 gives "2h 03m".
    if (secs < 60) return fmt::format("{}s", secs);
    if (secs < 3600) return fmt::format("{}m", secs / 60);
    return fmt::format("{}h {:02}m", secs / 3600, (secs % 3600) / 60);
}

std::string delete_confirm_text(const std::optional<std::string>& title, std::string_view id,
                                const std::optional<std::string>& duration, bool audio, bool transcript, bool summary) {
    // Trimming only decides whether the title is blank; a title that is used appears untrimmed.
    const bool titled = title && !utf8::trim(*title).empty();
    const std::string name = titled ? "\"" + *title + "\"" : std::string(id);
    std::vector<std::string_view> parts;
    if (audio) parts.emplace_back("audio");
    if (transcript) parts.emplace_back("transcript");
    if (summary) parts.emplace_back("summary");
    std::string what;
    if (parts.empty()) {
        what = "its folder";
    } else {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // With three parts, i = 1 adds ", " and i = 2 adds " and "; two parts get just " and
            // ".
            if (i > 0) what += i + 1 == parts.size() ? " and " : ", ";
            what += parts[i];
        }
    }
    const std::string length = duration ? " (" + *duration + ")" : std::string();
    return "Delete " + name + length + ": " + what + ". This cannot be undone.";
}

bool audio_present(const std::filesystem::path& folder, const std::vector<TrackMeta>& tracks, bool audio_deleted) {
    if (audio_deleted) return false;
    return std::any_of(tracks.begin(), tracks.end(), [&](const TrackMeta& t) { return exists(track_path(folder, t)); });
}

bool transcript_present(const std::filesystem::path& folder, std::string_view id) {
    return exists(transcript_md_path(folder, id));
}

std::string delete_question(const std::filesystem::path& folder, const RecordingMeta& meta) {
    std::optional<std::string> duration;
    // Without an end time the duration stays empty and the parentheses are left out.
    if (meta.ended_at) {
        duration = short_duration(
            std::chrono::duration_cast<std::chrono::seconds>(meta.ended_at->time - meta.started_at.time).count());
    }
    return delete_confirm_text(meta.title, meta.id, duration, audio_present(folder, meta.tracks, meta.audio_deleted),
                               transcript_present(folder, meta.id), meta.summary.has_value());
}

}  // namespace parlox::recording
