// Random bytes into the readers of recording.json and of the processing
// caches. Whatever the full reader takes, the light reader takes too and
// agrees with; and what is written of it reads back to the same record, whose
// bytes written again are the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "recording/cache_records.hpp"
#include "recording/record_json.hpp"

namespace {

using namespace parlox::recording;

bool finite(const std::optional<float>& v) { return !v || std::isfinite(*v); }

// A level too large for a float reads as infinite and is written as null
// (or 0); such a record comes back changed, as it should.
bool all_levels_finite(const RecordingMeta& m) {
    for (const auto& t : m.tracks) {
        if (!t.quality) continue;
        const auto& q = *t.quality;
        if (!finite(q.speech_dbfs) || !finite(q.noise_dbfs) || !finite(q.snr_db) || !finite(q.echo_path_db) ||
            !std::isfinite(q.clipped) || !std::isfinite(q.dc_offset) || !std::isfinite(q.speech_share)) {
            return false;
        }
    }
    return true;
}

bool header_agrees(const RecordingHeader& h, const RecordingMeta& m) {
    if (h.segments.size() != m.segments.size()) return false;
    for (std::size_t i = 0; i < h.segments.size(); ++i) {
        if (h.segments[i].speaker != m.segments[i].speaker) return false;
    }
    return h.version == m.version && h.id == m.id && h.title == m.title && h.title_source == m.title_source &&
           h.status == m.status && h.started_at == m.started_at && h.ended_at == m.ended_at && h.sample_rate == m.sample_rate &&
           h.tracks == m.tracks && h.speakers == m.speakers && h.summary == m.summary && h.summary_stale == m.summary_stale &&
           h.summary_pending == m.summary_pending && h.error == m.error && h.audio_deleted == m.audio_deleted;
}

void check_meta(std::string_view input) {
    auto meta = parse_recording_meta(input);
    auto header = parse_recording_header(input);
    if (!meta) return;
    // The array forms of the two records hold different fields.
    const auto first = input.find_first_not_of(" \t\r\n");
    if (input[first] == '{') fuzz_check(header.has_value() && header_agrees(*header, *meta));
    const std::string text = write_recording_meta(*meta);
    fuzz_check(!text.empty() && text.back() == '}');
    auto again = parse_recording_meta(text);
    fuzz_check(again.has_value());
    if (all_levels_finite(*meta)) fuzz_check(*again == *meta);
    fuzz_check(write_recording_meta(*again) == text);
    auto header_again = parse_recording_header(text);
    fuzz_check(header_again.has_value() && header_agrees(*header_again, *again));
}

void check_caches(std::string_view input) {
    if (auto chunk = parse_cached_chunk(input)) {
        auto again = parse_cached_chunk(write_cached_chunk(*chunk));
        fuzz_check(again.has_value() && *again == *chunk);
    }
    if (auto turns = parse_cached_turns(input)) {
        auto again = parse_cached_turns(write_cached_turns(*turns));
        fuzz_check(again.has_value() && *again == *turns);
    }
    (void)parse_turns_response(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_meta(input);
    check_caches(input);
    return 0;
}
