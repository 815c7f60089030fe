/*
 * Tests each microphone segment by itself: the system texts near it in time are joined with
 * spaces, and the text comparison decides whether it goes.
 */
#include "recording/system_echo.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <promptecho/prompt_echo.hpp>

namespace parlox::recording {
namespace {

bool echoes_system(const transcription::Segment& segment, std::span<const transcription::Segment> system,
                   std::uint64_t margin_ms) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Both bounds stop at the ends of the range instead of wrapping: a start of 1000 with a margin
    // of 1500 gives 0.
    const std::uint64_t from = segment.start_ms > margin_ms ? segment.start_ms - margin_ms : 0;
    const std::uint64_t to = segment.end_ms > last - margin_ms ? last : segment.end_ms + margin_ms;
    // The system list is not assumed to be sorted: every entry is tested.
    std::string heard;
    bool overlaps = false;
    for (const transcription::Segment& other : system) {
        // Entries that only touch a bound count as overlapping.
        if (other.start_ms > to || other.end_ms < from) continue;
        // The flag, not an empty `heard`, marks the first entry, so one without text counts too.
        if (overlaps) heard += ' ';
        heard += other.text;
        overlaps = true;
    }
    return overlaps && promptecho::is_prompt_echo(segment.text, heard);
}

}  // namespace

std::vector<transcription::Segment> drop_system_echo_segments(std::vector<transcription::Segment> mic,
                                                              std::span<const transcription::Segment> system,
                                                              std::uint64_t margin_ms) {
    std::erase_if(mic, [&](const transcription::Segment& segment) { return echoes_system(segment, system, margin_ms); });
    return mic;
}

}  // namespace parlox::recording
