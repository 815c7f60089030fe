#pragma once

// The rules the four tools share: time bounds, case folding, the words and
// forms they write, and the snippet of a search hit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "recording/record.hpp"
#include "recording/store.hpp"

namespace parlox::mcp {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The line limit of every transcript the tools page through or search.
inline constexpr std::size_t kTranscriptLineChars = 1500;

// How many entries list_recordings and search_transcripts give: 20 unless
// asked, 1 to 100.
std::size_t result_limit(std::optional<std::uint32_t> asked);

// A `since` or `until` text as an instant: an RFC 3339 time, a local
// "YYYY-MM-DD HH:MM", or a date ("today", "yesterday" in any ASCII case, or
// YYYY-MM-DD) at its local midnight; an until date means the next midnight,
// so the whole day is in. `now` is taken once per call.
std::expected<Instant, std::string> parse_time_bound(std::string_view text, bool until, const recording::Time& now);

// Every character lowered by its simple mapping, with U+0130 as "i" and final
// sigma as sigma: one character for one, so character positions agree.
std::string fold_case(std::string_view text);

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};
// Where `text` holds the already folded `query`, case aside: the first match,
// on character boundaries of `text` as written.
std::optional<ByteRange> find_case_insensitive(std::string_view text, std::string_view folded_query);
// The match with at most 60 characters on each side, "…" where more were cut.
std::string search_snippet(std::string_view text, ByteRange match);

std::string_view status_word(recording::RecordingPhase status);
// RFC 3339 with whole seconds and a numeric offset (never "Z"), in the
// time's own offset.
std::string rfc3339_seconds(const recording::Time& t);
// Whole seconds; none while it records (no end yet).
std::optional<std::uint64_t> duration_seconds(const recording::RecordingHeader& header);
std::optional<std::uint64_t> duration_seconds(const recording::RecordingMeta& meta);
// A stored summary other than the too-short marker.
bool has_summary(const std::optional<std::string>& summary);

// A failed store operation as the tool's failure text: the message and
// every cause.
std::string store_failure(const Error& error);

// A recording by a full id, a unique prefix or "last"; the scan it needs
// through `headers` when given.
std::expected<recording::StoredRecording<recording::RecordingMeta>, std::string> open_recording(
    const std::filesystem::path& root, std::string_view reference, recording::HeaderCache* headers = nullptr);

}  // namespace parlox::mcp
