/*
 * Renders a record as Markdown or plain text and cuts its transcript into turns or bounded lines.
 * The Markdown is built front to back in one string: the front matter, with its free text quoted
 * for YAML, then summary, transcript and notes, each helper appending its own part or nothing.
 * Both renderers share the same merging of segments into turns, the same clock format and the same
 * lookup of speaker names. The bounded lines and their counter take a separate path through one
 * word wrapper and one joining rule, which keeps their results equal.
 */
#include "recording/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "audio/quality.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

std::string date_text(const Time& t) {
    const WallClock w = wall_clock(t);
    return fmt::format("{:04}-{:02}-{:02}", w.year, w.month, w.day);
}

std::string hour_minute_text(const Time& t) {
    const WallClock w = wall_clock(t);
    return fmt::format("{:02}:{:02}", w.hour, w.minute);
}

// The nearest whole number, an exact half to the even neighbour, a negative
// value that rounds to zero as -0; an absent or non-finite measure is null.
std::string whole_number(const std::optional<float>& value) {
    if (!value || !std::isfinite(*value)) return "null";
    // With the default rounding mode -42.5 gives -42, -43.5 gives -44 and -0.3 gives -0.
    return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(*value)));
}

// The measure a stored warning is described by; none when it has no line.
std::optional<audio::QualityFinding> warning_finding(const TrackQuality& q, std::string_view name) {
    // A stored name that does not parse gives no finding, so an unknown warning is left out of the
    // text instead of failing the render.
    const auto kind = audio::parse_quality_warning(name);
    if (!kind) return std::nullopt;
    std::optional<float> measure;
    switch (*kind) {
        case audio::QualityWarning::TooQuiet: measure = q.speech_dbfs; break;
        case audio::QualityWarning::Noisy: measure = q.snr_db; break;
        case audio::QualityWarning::Clipping: measure = q.clipped; break;
        case audio::QualityWarning::DcOffset: measure = q.dc_offset; break;
        case audio::QualityWarning::StrongEcho: measure = q.echo_path_db; break;
        // This warning takes no measure from the record; the fixed 0 keeps it from being dropped
        // by the check for an absent measure below.
        case audio::QualityWarning::SystemSilent: measure = 0.0f; break;
    }
    if (!measure) return std::nullopt;
    return audio::QualityFinding{*measure, *kind, true};
}

// Walks the speaker list, not the segments, so the names come in list order and a speaker with
// many segments is named once per entry. The set holds views of the segments' ids and must not
// outlive them.
template <typename Segment>
std::vector<std::string> spoken_names(const std::vector<Speaker>& speakers, const std::vector<Segment>& segments) {
    std::unordered_set<std::string_view> speaking;
    for (const Segment& s : segments) speaking.insert(s.speaker);
    std::vector<std::string> names;
    for (const Speaker& sp : speakers) {
        if (speaking.contains(sp.id)) names.push_back(sp.name);
    }
    return names;
}

template <typename Record>
std::uint64_t duration_ms(const Record& r) {
    if (r.ended_at) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.ended_at->time - r.started_at.time);
        if (ms.count() > 0) return static_cast<std::uint64_t>(ms.count());
    }
    // A stored rate of 0 is read as 1 to avoid dividing by zero. For example 72000 samples at
    // 48000 per second make 1000 + 500 ms, and with an offset of 250 the track ends at 1750.
    const std::uint64_t rate = r.sample_rate == 0 ? 1 : r.sample_rate;
    std::uint64_t longest = 0;
    for (const TrackMeta& t : r.tracks) {
        const std::uint64_t offset = t.offset_ms > 0 ? static_cast<std::uint64_t>(t.offset_ms) : 0;
        // Without overflow for any sample count: whole seconds and the rest apart.
        const std::uint64_t length = t.samples / rate * 1000 + t.samples % rate * 1000 / rate;
        longest = std::max(longest, offset + length);
    }
    return longest;
}

void append_speakers(std::string& out, const RecordingMeta& meta) {
    std::string lines;
    for (const std::string& name : spoken_speaker_names(meta)) lines += "  - " + quote_yaml(name) + "\n";
    // A bare "speakers:" would read as null in YAML, so the empty case is written as an empty
    // list.
    out += lines.empty() ? "speakers: []\n" : "speakers:\n" + lines;
}

// Both blocks are gathered before anything is written, so neither key appears without entries.
// Warnings come only from tracks with a quality, and each such track also adds a measures line, so
// no measures means no warnings either.
void append_audio(std::string& out, const RecordingMeta& meta) {
    std::string measures, warnings;
    for (const TrackMeta& track : meta.tracks) {
        if (!track.quality) continue;
        const TrackQuality& q = *track.quality;
        const std::string_view kind = wire_name(track.kind);
        // The doubled braces are fmt's escape for single ones, giving a YAML flow mapping per
        // track.
        measures += fmt::format("  {}: {{speech_dbfs: {}, noise_dbfs: {}, snr_db: {}}}\n", kind,
                                whole_number(q.speech_dbfs), whole_number(q.noise_dbfs), whole_number(q.snr_db));
        for (const std::string& name : q.warnings) {
            if (auto finding = warning_finding(q, name)) {
                warnings += "  - " + quote_yaml(fmt::format("{}: {}", kind, audio::describe_track_quality(*finding))) + "\n";
            }
        }
    }
    if (measures.empty()) return;
    out += "audio:\n" + measures;
    if (!warnings.empty()) out += "audio_warnings:\n" + warnings;
}

// Goes by the tracks present: a language stored for a channel without a track is not shown. Tracks
// that agree share one `language` key, otherwise each gets its own. The pointers refer into
// `meta`, which stays unchanged meanwhile.
void append_languages(std::string& out, const RecordingMeta& meta) {
    struct Language {
        TrackChannel kind;
        const std::string* code;
    };
    std::vector<Language> found;
    for (const TrackMeta& track : meta.tracks) {
        const auto& code = track.kind == TrackChannel::Mic ? meta.mic_language : meta.system_language;
        if (code) found.push_back({track.kind, &*code});
    }
    if (found.empty()) return;
    const bool one = std::all_of(found.begin(), found.end(), [&](const Language& l) { return *l.code == *found[0].code; });
    if (one) {
        out += "language: " + quote_yaml(*found[0].code) + "\n";
        return;
    }
    for (const Language& l : found) {
        out += fmt::format("{}_language: {}\n", wire_name(l.kind), quote_yaml(*l.code));
    }
}

void append_transcript(std::string& out, const RecordingMeta& meta) {
    out += "## Transcript\n\n";
    const std::vector<SpeakerTurn> turns = transcript_turns(meta.segments);
    if (turns.empty()) {
        out += "_No speech was transcribed._\n";
        return;
    }
    for (const SpeakerTurn& t : turns) {
        out += fmt::format("**[{}] {}:** {}\n\n", clock_text(t.start_ms), speaker_display_name(meta, t.speaker), t.text);
    }
}

}  // namespace

std::string quote_yaml(std::string_view text) {
    // Stays empty for valid text, which is then read in place without a copy.
    const std::string lossy = utf8::is_valid(text) ? std::string() : utf8::decode_lossy(text);
    const std::string_view valid = lossy.empty() ? text : std::string_view(lossy);
    std::string out = "\"";
    out.reserve(valid.size() + 2);
    for (std::size_t pos = 0; pos < valid.size();) {
        const std::size_t start = pos;
        const char32_t cp = utf8::next(valid, pos);
        switch (cp) {
            // Within the switch `continue` moves on to the next character of the loop, while the
            // `break` of the default leads to the check below.
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
            // Copies the character's own bytes, so nothing needs encoding again.
            out.append(valid.substr(start, pos - start));
        }
    }
    out += '"';
    return out;
}

std::string display_title(const std::optional<std::string>& title, const Time& started_at) {
    if (title) {
        const std::string_view trimmed = utf8::trim(*title);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "Recording " + date_text(started_at) + " " + hour_minute_text(started_at);
}

std::uint64_t recording_duration_ms(const RecordingMeta& meta) { return duration_ms(meta); }
std::uint64_t recording_duration_ms(const RecordingHeader& header) { return duration_ms(header); }

std::string clock_text(std::uint64_t ms) {
    // Parts of a second are dropped: 3725999 ms gives 01:02:05.
    return fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60);
}

std::vector<SpeakerTurn> transcript_turns(std::span<const TranscriptSegment> segments) {
    std::vector<SpeakerTurn> turns;
    for (const TranscriptSegment& s : segments) {
        const std::string_view text = utf8::trim(s.text);
        // Skipped before the speakers are compared, so a blank segment of another speaker does not
        // split a turn: A, blank B, A gives one turn of A.
        if (text.empty()) continue;
        if (!turns.empty() && turns.back().speaker == s.speaker) {
            turns.back().text += ' ';
            turns.back().text += text;
        } else {
            turns.push_back({std::string(text), s.speaker, s.start_ms});
        }
    }
    return turns;
}

std::vector<std::string> spoken_speaker_names(const RecordingHeader& header) {
    return spoken_names(header.speakers, header.segments);
}
std::vector<std::string> spoken_speaker_names(const RecordingMeta& meta) { return spoken_names(meta.speakers, meta.segments); }

// The result is a view of either the record or the id passed in, so it must not outlive them.
std::string_view speaker_display_name(const RecordingMeta& meta, std::string_view speaker_id) {
    for (const Speaker& sp : meta.speakers) {
        if (sp.id == speaker_id) return sp.name;
    }
    return speaker_id;
}

std::string render_markdown(const RecordingMeta& meta) {
    std::string out = "---\n";
    out += "title: " + quote_yaml(display_title(meta.title, meta.started_at)) + "\n";
    out += "date: " + quote_yaml(date_text(meta.started_at)) + "\n";
    out += "start: " + quote_yaml(hour_minute_text(meta.started_at)) + "\n";
    out += "duration: " + quote_yaml(clock_text(recording_duration_ms(meta))) + "\n";
    append_speakers(out, meta);
    out += "tags: [recording]\n";
    out += "parlox_id: " + quote_yaml(meta.id) + "\n";
    if (meta.backend) out += "backend: " + quote_yaml(*meta.backend) + "\n";
    if (meta.model) out += "model: " + quote_yaml(*meta.model) + "\n";
    append_audio(out, meta);
    append_languages(out, meta);
    out += "---\n\n";

    // A blank summary counts as none, which also drops the note about it being stale.
    const std::string_view summary = meta.summary ? utf8::trim(*meta.summary) : std::string_view();
    if (!summary.empty()) {
        out += "## Summary\n\n";
        if (meta.summary_stale) {
            out += "_This summary was made before the transcript or the speaker names last changed. `parlox recording "
                   "summarize " +
                   meta.id + "` makes a new one._\n\n";
        }
        out += summary;
        out += "\n\n";
    }

    append_transcript(out, meta);

    if (!meta.errors.empty()) {
        out += "## Notes\n\n";
        for (const std::string& e : meta.errors) {
            out += "- ";
            out += utf8::trim(e);
            out += "\n";
        }
        out += "\n";
    }
    // Turns and notes leave an empty line behind them, which is removed here; the text for a
    // transcript without speech ends in a single line feed and is kept.
    if (out.ends_with("\n\n")) out.pop_back();
    return out;
}

namespace {

// The segment's words as lines of at most `max_chars` characters (a longer
// word alone), each handed to `line(text, characters)` in order.
template <typename Line>
void segment_lines(std::string_view text, std::size_t max_chars, Line&& line) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const bool blank = utf8::is_white_space(utf8::next(text, pos));
        if (blank && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (!blank && word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    // A word that runs to the end of the text has no blank after it to close it in the loop.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));

    std::string current;
    std::size_t length = 0;
    for (std::string_view word : words) {
        const std::size_t chars = utf8::char_count(word);
        // The 1 is the blank before the word, and a length of 0 means no line is open, so a word
        // that is too long still gets a line. With a limit of 10, "hello big world" gives "hello
        // big" (5 + 1 + 3 = 9) and then "world", as 9 + 1 + 5 is over.
        if (length > 0 && length + 1 + chars > max_chars) {
            line(std::move(current), length);
            current.clear();
            length = 0;
        }
        if (length > 0) {
            current += ' ';
            ++length;
        }
        current += word;
        length += chars;
    }
    if (length > 0) line(std::move(current), length);
}

// Whether a line of `length` characters joins the previous one of the same
// speaker, of `last_length`.
bool joins_line(std::size_t last_length, std::size_t length, std::size_t max_chars) {
    // The 1 is the joining blank: with a limit of 10, a line of 3 joins one of 6, but a line of 4
    // does not.
    return last_length + 1 + length <= max_chars;
}

}  // namespace

std::vector<TranscriptTurn> transcript_lines(const RecordingMeta& meta, std::size_t max_chars) {
    std::vector<TranscriptTurn> turns;
    std::size_t last_length = 0;  // characters of turns.back()
    for (const TranscriptSegment& s : meta.segments) {
        segment_lines(s.text, max_chars, [&](std::string line, std::size_t length) {
            TranscriptTurn* last = turns.empty() ? nullptr : &turns.back();
            if (last && last->speaker == s.speaker && joins_line(last_length, length, max_chars)) {
                last->text += ' ';
                last->text += line;
                last_length += length + 1;
                // Segments may overlap, so a later one that ends earlier must not move the end
                // back.
                last->end_ms = std::max(last->end_ms, s.end_ms);
            } else {
                // Lines cut from one segment each carry that whole segment's start and end; the
                // times are not divided among them.
                turns.push_back({std::move(line), s.speaker, s.start_ms, s.end_ms});
                last_length = length;
            }
        });
    }
    return turns;
}

// Must take the same decisions as transcript_lines, so a change to either belongs in both.
// Segments have to be added in the record's order, since joining depends on the line before.
void TranscriptLineCounter::add(const TranscriptSegment& segment) {
    segment_lines(segment.text, max_chars_, [&](std::string, std::size_t length) {
        if (lines_ > 0 && speaker_ == segment.speaker && joins_line(last_length_, length, max_chars_)) {
            last_length_ += length + 1;
            return;
        }
        ++lines_;
        // Kept as a copy, so the segment may be gone before the next call.
        speaker_ = segment.speaker;
        last_length_ = length;
    });
}

// Uses whole turns without a length limit; line breaks inside a segment's text are kept as they
// are.
std::string render_transcript_text(const RecordingMeta& meta) {
    std::string out;
    for (const SpeakerTurn& t : transcript_turns(meta.segments)) {
        out += fmt::format("[{}] {}: {}\n", clock_text(t.start_ms), speaker_display_name(meta, t.speaker), t.text);
    }
    return out;
}

}  // namespace parlox::recording
