/*
 * Holds the rules for reading what a caller typed and for wording what a result shows. Time bounds
 * go from text to a local wall time and from there to an instant, with the zone's clock changes
 * taken into account. Searching folds text and query alike, maps a match back to bytes of the
 * original text and cuts a snippet around it. The remaining functions derive single result values
 * from stored recordings, or open one and turn a failure into text.
 */
#include "mcp/rules.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

#include "util/json_reader.hpp"
#include "recording/render.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {

namespace {

using namespace std::chrono;

// Gives exactly one character for one character, which lets find_case_insensitive map folded bytes
// back to their source. Text and query must both pass through it, or they would not match.
char32_t fold_char(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    if (cp == 0x130) return U'i';    // capital I with dot above: its full lowering is two characters
    if (cp == 0x3C2) return 0x3C3;  // final sigma: matches the sigma a capital lowers to
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

// Expects the first byte of a character; a continuation byte would be counted as 2.
std::size_t char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The clock time a local wall time names, as seconds since the epoch
// counted as if the wall time were UTC.
struct WallMinute {
    year_month_day date;
    int hour = 0;
    int minute = 0;
};

// For example, 1970-01-02 01:30 gives 86400 + 3600 + 1800 = 91800. Subtracting the zone's offset
// from this gives the real instant.
std::int64_t as_if_utc(const WallMinute& w) {
    return sys_days(w.date).time_since_epoch().count() * 86400LL + w.hour * 3600LL + w.minute * 60LL;
}

// Seconds east of UTC in force at t, or none when localtime_r cannot convert it.
std::optional<long> local_offset_at(std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

Instant saturated(std::int64_t seconds_since_epoch) {
    // Beyond about 9.22 billion seconds the product in nanoseconds would overflow 64 bits, so far
    // dates become the end of the range instead.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (seconds_since_epoch >= kMax) return Instant::max();
    if (seconds_since_epoch <= -kMax) return Instant::min();
    return Instant(nanoseconds(seconds_since_epoch * 1'000'000'000LL));
}

// The instants at which the local clock shows `w`: none in a gap of a clock
// change, two in an overlap, taking the earlier. The offsets tried are those
// in force a day around it, so any change of offset is seen, not just one
// marked as daylight saving time.
std::optional<Instant> local_instant(const WallMinute& w) {
    const std::int64_t wall = as_if_utc(w);
    std::optional<std::int64_t> earliest;
    // Say the offset goes from +1 h to +2 h at 01:00 UTC. Wall time 02:30 gives 01:30 UTC with +1
    // h, where +2 h already applies, and 00:30 UTC with +2 h, where +1 h still applies, so neither
    // counts. On the way back both candidates, 00:30 and 01:30 UTC, hold and 00:30 is returned.
    for (const std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
        const auto offset = local_offset_at(probe);
        if (!offset) continue;
        const std::int64_t t = wall - *offset;
        // A failed lookup at t also compares unequal and is skipped.
        if (local_offset_at(t) != offset) continue;  // the clock does not show `w` at t
        if (!earliest || t < *earliest) earliest = t;
    }
    if (!earliest) return std::nullopt;
    return saturated(*earliest);
}

// Reads `count_min` to `count_max` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count_min, std::size_t count_max) {
    std::size_t end = pos;
    while (end < text.size() && end - pos < count_max && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - pos < count_min) return std::nullopt;
    int value = 0;
    // Callers ask for at most five digits, so the value fits an int and the result of from_chars
    // needs no look.
    std::from_chars(text.data() + pos, text.data() + end, value);
    // Moves on only after success; on failure pos stays where it was.
    pos = end;
    return value;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

std::optional<year_month_day> read_date(std::string_view text, std::size_t& pos) {
    const auto y = digits(text, pos, 4, 5);
    // A fifth digit allows years up to 32767, the largest std::chrono::year holds; 40000 is
    // refused here, before the conversion.
    if (!y || *y > static_cast<int>(year::max()) || !literal(text, pos, '-')) return std::nullopt;
    const auto m = digits(text, pos, 1, 2);
    if (!m || !literal(text, pos, '-')) return std::nullopt;
    const auto d = digits(text, pos, 1, 2);
    if (!d) return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
    // The digits alone would let 2026-02-30 or month 13 through.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<year_month_day> parse_date(std::string_view text) {
    std::size_t pos = 0;
    auto date = read_date(text, pos);
    // Requires the whole text to be used, so a date with anything after it is no date.
    if (!date || pos != text.size()) return std::nullopt;
    return date;
}

// "YYYY-MM-DD HH:MM".
std::optional<WallMinute> parse_date_minute(std::string_view text) {
    std::size_t pos = 0;
    const auto date = read_date(text, pos);
    if (!date || !literal(text, pos, ' ')) return std::nullopt;
    const auto h = digits(text, pos, 1, 2);
    if (!h || *h > 23 || !literal(text, pos, ':')) return std::nullopt;
    const auto m = digits(text, pos, 1, 2);
    if (!m || *m > 59 || pos != text.size()) return std::nullopt;
    return WallMinute{*date, *h, *m};
}

year_month_day local_date(const recording::Time& now) {
    const recording::WallClock w = recording::wall_clock(now);
    return year_month_day{year(w.year), month(w.month), day(w.day)};
}

std::string not_existing(std::string_view input) {
    return json::debug_quote(input) + " does not exist in the local time zone";
}

}  // namespace

// Tries the forms from most to least exact. A time with an offset or a minute is returned as it
// is, whatever until says; only a bare day depends on it.
std::expected<Instant, std::string> parse_time_bound(std::string_view text, bool until, const recording::Time& now) {
    const std::string_view trimmed = utf8::trim(text);
    if (auto exact = ipc::LocalTime::parse_rfc3339_fixed(trimmed)) return exact->time;
    if (auto wall = parse_date_minute(trimmed)) {
        if (auto t = local_instant(*wall)) return *t;
        return std::unexpected(not_existing(trimmed));
    }
    std::optional<year_month_day> date;
    const std::string lower = utf8::ascii_lower(trimmed);
    if (lower == "today") {
        date = local_date(now);
    } else if (lower == "yesterday") {
        // Goes through sys_days because year_month_day has no day arithmetic; the day before 1
        // March comes out as the last of February.
        date = year_month_day(sys_days(local_date(now)) - days(1));
    } else {
        date = parse_date(trimmed);
    }
    if (!date) {
        return std::unexpected(json::debug_quote(trimmed) +
                               " is not a date (2026-10-19, today, yesterday), \"YYYY-MM-DD HH:MM\" or an RFC 3339 time");
    }
    // An until day is meant to be included, so the bound is the midnight that ends it: 2026-10-19
    // gives 2026-10-20 00:00.
    if (until) {
        // The day after this one lies outside the range of year.
        if (*date == year::max() / December / 31) return std::unexpected("that date is out of range");
        date = year_month_day(sys_days(*date) + days(1));
    }
    // Where a clock change skips midnight, that day has no such instant and the bound is refused.
    if (auto t = local_instant(WallMinute{*date, 0, 0})) return *t;
    return std::unexpected(not_existing(trimmed));
}

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = static_cast<unsigned char>(text[pos]);
        // ASCII is folded in place, without decoding.
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++pos;
            continue;
        }
        utf8::append(out, fold_char(utf8::next(text, pos)));
    }
    return out;
}

// The query must already be folded with fold_case. The returned range counts bytes of the text as
// written.
std::optional<ByteRange> find_case_insensitive(std::string_view text, std::string_view folded_query) {
    // Settles texts without a match before the byte map is built.
    if (fold_case(text).find(folded_query) == std::string::npos) return std::nullopt;
    // Folded again, noting for every folded byte where its character starts
    // in the text as written.
    std::string folded;
    // Needed because folding can change a character's length. In "İx" the first character takes
    // two bytes but folds to the single byte "i", so source is {0, 2} and a match for "x" at
    // folded byte 1 gives the range 2 to 3.
    std::vector<std::size_t> source;
    folded.reserve(text.size());
    source.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const std::size_t before = folded.size();
        utf8::append(folded, fold_char(utf8::next(text, pos)));
        source.insert(source.end(), folded.size() - before, start);
    }
    const std::size_t at = folded.find(folded_query);
    if (at == std::string::npos) return std::nullopt;
    if (folded_query.empty()) return ByteRange{source.empty() ? 0 : source[at], source.empty() ? 0 : source[at]};
    // The range must cover the last matched character whole, so its length is read from the
    // original text, not the folded one.
    const std::size_t last = source[at + folded_query.size() - 1];
    return ByteRange{source[at], last + char_length(static_cast<unsigned char>(text[last]))};
}

// The match must begin and end on character boundaries. With 200 ASCII characters and a match at
// 100 to 105, from is 40 and to is 60, and both ends get an ellipsis.
std::string search_snippet(std::string_view text, ByteRange match) {
    constexpr std::size_t kContext = 60;
    const std::string_view before = text.substr(0, match.begin);
    const std::string_view after = text.substr(match.end);
    // The last 60 characters before the match, and the first 60 after it.
    std::size_t from = before.size();
    for (std::size_t n = 0; n < kContext && from > 0; ++n) {
        // Steps back over continuation bytes so that the cut never falls inside a character.
        do {
            --from;
        } while (from > 0 && continuation(before[from]));
    }
    std::size_t to = 0;
    for (std::size_t n = 0; n < kContext && to < after.size(); ++n) {
        to += char_length(static_cast<unsigned char>(after[to]));
    }
    // A character cut short at the end of the text would otherwise push to past it.
    to = std::min(to, after.size());
    std::string out;
    if (from > 0) out += "\u2026";
    out.append(before.substr(from));
    out.append(text.substr(match.begin, match.end - match.begin));
    out.append(after.substr(0, to));
    if (to < after.size()) out += "\u2026";
    return out;
}

std::string_view status_word(recording::RecordingPhase status) { return recording::wire_name(status); }

std::string rfc3339_seconds(const recording::Time& t) {
    // The offset written is the one carried by t, not one looked up for the local zone.
    return timefmt::rfc3339_with_offset(system_clock::time_point(duration_cast<system_clock::duration>(t.time.time_since_epoch())),
                                        t.offset_seconds, 0);
}

std::optional<std::uint64_t> duration_seconds(const recording::RecordingHeader& header) {
    if (!header.ended_at) return std::nullopt;
    // Whole seconds, rounded down: 59999 ms gives 59.
    return recording::recording_duration_ms(header) / 1000;
}

std::optional<std::uint64_t> duration_seconds(const recording::RecordingMeta& meta) {
    if (!meta.ended_at) return std::nullopt;
    return recording::recording_duration_ms(meta) / 1000;
}

bool has_summary(const std::optional<std::string>& summary) {
    // The fixed text for recordings too short to summarize is stored like a summary but does not
    // count as one.
    return summary && *summary != recording::kTooShortToSummarize;
}

std::string store_failure(const Error& error) { return error.full_text(); }

std::expected<recording::StoredRecording<recording::RecordingMeta>, std::string> open_recording(
    const std::filesystem::path& root, std::string_view reference, recording::HeaderCache* headers) {
    auto found = recording::resolve_recording(root, reference, headers);
    if (!found) return std::unexpected(store_failure(found.error()));
    return std::move(*found);
}

std::size_t result_limit(std::optional<std::uint32_t> asked) {
    // None gives 20, 0 gives 1 and 500 gives 100.
    return std::clamp<std::uint32_t>(asked.value_or(20), 1, 100);
}

}  // namespace parlox::mcp
