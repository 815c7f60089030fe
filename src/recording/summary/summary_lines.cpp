// The transcript side of the summary prompt: lines, words and the header.
#include <fmt/format.h>

#include <algorithm>

#include "recording/naming/prompt_text.hpp"
#include "recording/render.hpp"
#include "recording/summary/summary_prompt.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

std::size_t transcript_word_count(const RecordingMeta& meta) {
    std::size_t words = 0;
    for (const TranscriptSegment& s : meta.segments) {
        bool in_word = false;
        const std::string_view text = s.text;
        for (std::size_t pos = 0; pos < text.size();) {
            const bool blank = utf8::is_white_space(utf8::next(text, pos));
            if (!blank && !in_word) ++words;
            in_word = !blank;
        }
    }
    return words;
}

bool wants_llm_title(const RecordingMeta& meta) { return effective_title_source(meta) != TitleSource::User; }

std::string summary_context_header(const RecordingMeta& meta) {
    std::string header;
    if (!wants_llm_title(meta) && meta.title) header += "Title: " + prompt_safe_text(*meta.title) + "\n";
    const WallClock start = wall_clock(meta.started_at);
    const std::uint64_t minutes = (recording_duration_ms(meta) + 59'999) / 60'000;
    header += fmt::format("Recorded: {:04}-{:02}-{:02} {:02}:{:02}, {} minutes.\n", start.year, start.month,
                          start.day, start.hour, start.minute, minutes);
    std::string speakers;
    for (const Speaker& speaker : meta.speakers) {
        const bool speaks = std::any_of(meta.segments.begin(), meta.segments.end(),
                                        [&](const TranscriptSegment& s) { return s.speaker == speaker.id; });
        if (!speaks) continue;
        if (!speakers.empty()) speakers += ", ";
        speakers += prompt_safe_text(speaker.name);
        if (speaker.id == "me") speakers += " (who made the recording)";
    }
    if (!speakers.empty()) header += "Speakers: " + speakers + ".\n";
    return header;
}

std::string format_prompt_line(std::uint64_t start_ms, std::string_view name, std::string_view text) {
    return "[" + clock_text(start_ms) + "] " + prompt_safe_text(name) + ": " + prompt_safe_text(text);
}

std::vector<std::string> summary_lines(const RecordingMeta& meta) {
    std::vector<std::string> lines;
    for (const TranscriptTurn& turn : transcript_lines(meta, kSummaryLineLimit)) {
        lines.push_back(format_prompt_line(turn.start_ms, speaker_display_name(meta, turn.speaker), turn.text));
    }
    return lines;
}

}  // namespace parlox::recording
