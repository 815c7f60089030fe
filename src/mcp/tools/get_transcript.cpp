/*
 * Gives one page of a recording's transcript as text, each line with its clock time and speaker.
 * The record is opened first, the speaker, time window and offset asked for are checked, and one
 * loop then filters the lines and adds them until the character budget is spent. A page that stops
 * early names the index to go on from, which the client passes back as `offset`.
 */
#include <algorithm>

#include <fmt/format.h>

#include "mcp/rules.hpp"
#include "mcp/tools/tools.hpp"
#include "recording/naming/speaker_reference.hpp"
#include "recording/render.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {

namespace {

constexpr std::uint32_t kDefaultBudget = 20000;
constexpr std::uint32_t kMinBudget = 2000;
constexpr std::uint32_t kMaxBudget = 100000;

// Why a record without segments has no transcript to give; none when it is
// done (an empty transcript).
std::optional<std::string> no_transcript(const recording::RecordingMeta& m) {
    using recording::RecordingPhase;
    switch (m.status) {
        case RecordingPhase::Done: return std::nullopt;
        case RecordingPhase::Failed:
            return fmt::format("recording {} failed and has no transcript: {}. `parlox recording retry {}` transcribes it "
                               "again.",
                               m.id, m.error.value_or("unknown error"), m.id);
        case RecordingPhase::Waiting:
            return fmt::format("recording {} has no transcript yet: it is waiting for the network ({})", m.id,
                               m.error.value_or("no network"));
        case RecordingPhase::Recording:
        case RecordingPhase::Processing: break;
    }
    return fmt::format("recording {} has no transcript yet (status {})", m.id, status_word(m.status));
}

}  // namespace

ToolResult<TranscriptOutput> get_transcript(const std::filesystem::path& root, const TranscriptParams& params,
                                            recording::HeaderCache* headers) {
    auto opened = open_recording(root, params.id, headers);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const recording::RecordingMeta& m = opened->record;
    // A Done record without segments gets no reason here and goes on as an ordinary, empty
    // transcript.
    if (m.segments.empty()) {
        if (auto why = no_transcript(m)) return std::unexpected(std::move(*why));
    }

    // A view of the id inside `m`, so it holds only while `opened` does. A blank speaker counts as
    // none given.
    std::optional<std::string_view> only;
    if (params.speaker && !utf8::trim(*params.speaker).empty()) {
        auto found = recording::resolve_speaker_reference(m.speakers, *params.speaker);
        if (!found) return std::unexpected("recording " + m.id + ": " + found.error());
        only = m.speakers[*found].id;
    }
    if (params.start_ms && params.end_ms && *params.start_ms >= *params.end_ms) {
        return std::unexpected(fmt::format("end_ms ({}) must be after start_ms ({})", *params.end_ms, *params.start_ms));
    }

    // Built whole before any filter, so an offset counts the lines of all speakers and times,
    // whatever the filters are.
    const auto lines = recording::transcript_lines(m, kTranscriptLineChars);
    const std::size_t offset = params.offset.value_or(0);
    // An offset equal to the count passes: with 40 lines, 40 gives an empty page and 41 an error.
    if (offset > lines.size()) {
        return std::unexpected(
            fmt::format("offset {} is past the end: the transcript has {} lines", offset, lines.size()));
    }
    // A budget outside the range is moved to its nearer end, not refused: 0 becomes 2000.
    const std::size_t budget = std::clamp<std::uint32_t>(params.max_chars.value_or(kDefaultBudget), kMinBudget, kMaxBudget);

    TranscriptOutput out{m.id, recording::display_title(m.title, m.started_at), std::string(status_word(m.status)),
                         lines.size(), offset};
    std::size_t spent = 0;
    for (std::size_t i = offset; i < lines.size(); ++i) {
        const recording::TranscriptTurn& line = lines[i];
        if (only && line.speaker != *only) continue;
        // Lines that overlap the window are kept: for 10000 to 20000, one from 9000 to 10001 is
        // given, one ending at 10000 or starting at 20000 is not.
        if (params.start_ms && line.end_ms <= *params.start_ms) continue;
        if (params.end_ms && line.start_ms >= *params.end_ms) continue;
        const std::string text = "[" + recording::clock_text(line.start_ms) + "] " +
                                 utf8::collapse_white_space(recording::speaker_display_name(m, line.speaker)) + ": " + line.text;
        const std::size_t cost = utf8::char_count(text) + 1;
        // The first line goes out whatever its length, so every page moves on.
        if (out.returned > 0 && spent + cost > budget) {
            // Line `i` passed the filters but was not written, so the next page begins with it.
            // With 1990 of 2000 spent, a cost of 10 still fits and 11 stops here.
            out.next_offset = i;
            break;
        }
        out.transcript += text;
        out.transcript += '\n';
        spent += cost;
        ++out.returned;
    }
    return out;
}

}  // namespace parlox::mcp
