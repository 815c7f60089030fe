#pragma once

// The rendered transcript `<id>.md`, the plain-text transcript, and the
// helpers other readers of a record share: its title, its length and its
// transcript cut into bounded turns. All pure: no file, clock or setting is
// read, and every record gives a text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record.hpp"

namespace parlox::recording {

// The whole Markdown file: YAML front matter, the summary, the transcript in
// one paragraph per speaker turn, and the notes. Ends with one line feed.
std::string render_markdown(const RecordingMeta& meta);

// The text as a double-quoted YAML scalar: \\ \" \t \n \r, other characters
// below U+0020 and U+007F to U+009F as \uXXXX, everything else as it is.
std::string quote_yaml(std::string_view text);

// The trimmed title when it is not blank, else "Recording " and the start as
// "%Y-%m-%d %H:%M" in its own offset.
std::string display_title(const std::optional<std::string>& title, const Time& started_at);

// From `started_at` to `ended_at` when that is positive, else the end of the
// longest track (a negative offset counts as 0).
std::uint64_t recording_duration_ms(const RecordingMeta& meta);
std::uint64_t recording_duration_ms(const RecordingHeader& header);

// A length or position as HH:MM:SS; hours are not wrapped and may take more
// than two digits.
std::string clock_text(std::uint64_t ms);

// Speech of one speaker in a row, at most `max_chars` characters (words are
// never split, so a longer word stands alone). `speaker` points into the
// record, which must outlive the turns.
struct TranscriptTurn {
    std::string text;
    std::string_view speaker;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;

    bool operator==(const TranscriptTurn&) const = default;
};
std::vector<TranscriptTurn> transcript_lines(const RecordingMeta& meta, std::size_t max_chars);

// How many lines transcript_lines makes, fed one segment at a time and
// keeping no text: for a reader that only counts them.
class TranscriptLineCounter {
public:
    explicit TranscriptLineCounter(std::size_t max_chars) : max_chars_(max_chars) {}
    void add(const TranscriptSegment& segment);
    std::size_t lines() const { return lines_; }

private:
    std::size_t max_chars_;
    std::size_t lines_ = 0;
    std::string speaker_;          // the last line's
    std::size_t last_length_ = 0;  // characters of the last line
};

// Consecutive segments of one speaker as one turn: texts trimmed and joined
// by one blank, blank ones dropped, the first segment's start. `speaker`
// points into the segments.
struct SpeakerTurn {
    std::string text;
    std::string_view speaker;
    std::uint64_t start_ms = 0;

    bool operator==(const SpeakerTurn&) const = default;
};
std::vector<SpeakerTurn> transcript_turns(std::span<const TranscriptSegment> segments);

// The name shown for a speaker id: the first speaker with that id, else the id.
std::string_view speaker_display_name(const RecordingMeta& meta, std::string_view speaker_id);

// The names of the speakers who have a segment, in the order of the speaker
// list; a segment's speaker without an entry adds nothing.
std::vector<std::string> spoken_speaker_names(const RecordingHeader& header);
std::vector<std::string> spoken_speaker_names(const RecordingMeta& meta);

// One line per turn: "[HH:MM:SS] name: text"; empty without turns.
std::string render_transcript_text(const RecordingMeta& meta);

}  // namespace parlox::recording
