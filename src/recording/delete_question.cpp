#include "recording/delete_question.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "recording/store.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

std::string length_text(const RecordingMeta& meta) {
    if (!meta.ended_at) return {};
    const auto secs = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(meta.ended_at->time - meta.started_at.time).count(), 0);
    if (secs < 60) return fmt::format(" ({}s)", secs);
    if (secs < 3600) return fmt::format(" ({}m)", secs / 60);
    return fmt::format(" ({}h {:02}m)", secs / 3600, (secs % 3600) / 60);
}

bool exists(const Result<std::filesystem::path>& path) {
    if (!path) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) && !ec;
}

bool some_track_file_exists(const std::filesystem::path& folder, const RecordingMeta& meta) {
    return std::any_of(meta.tracks.begin(), meta.tracks.end(),
                       [&](const TrackMeta& t) { return exists(track_path(folder, t)); });
}

}  // namespace

std::string delete_question(const std::filesystem::path& folder, const RecordingMeta& meta) {
    const bool titled = meta.title && !utf8::trim(*meta.title).empty();
    const std::string label = titled ? "\"" + *meta.title + "\"" : meta.id;
    std::vector<std::string> parts;
    if (!meta.audio_deleted || some_track_file_exists(folder, meta)) parts.emplace_back("audio");
    if (exists(transcript_md_path(folder, meta.id))) parts.emplace_back("transcript");
    if (meta.summary) parts.emplace_back("summary");
    std::string what;
    if (parts.empty()) {
        what = "its folder";
    } else {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) what += i + 1 == parts.size() ? " and " : ", ";
            what += parts[i];
        }
    }
    return "Delete " + label + length_text(meta) + ": " + what + ". This cannot be undone.";
}

}  // namespace parlox::recording
