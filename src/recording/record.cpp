/*
 * Gives the record enums their written names and holds the small rules that derive a value when a
 * record is started or shown. wire_name in the header indexes these tables with the enum's numeric
 * value, so a table and its enum are tied by position alone.
 */
#include "recording/record.hpp"

#include <chrono>

#include "util/utf8.hpp"

namespace parlox::recording {

namespace {
// Same order as RecordingPhase: Failed is 3 and finds "failed". A phase added without its name
// here would index past the end.
constexpr std::string_view kPhases[] = {"recording", "processing", "done", "failed", "waiting"};
constexpr std::string_view kEndReasons[] = {"stopped", "max_duration", "shutdown", "recovered", "disk_full"};
constexpr std::string_view kTitleSources[] = {"user", "default", "llm"};
constexpr std::string_view kSummaryTriggers[] = {"auto", "asked"};
constexpr std::string_view kChannels[] = {"mic", "system"};

bool blank(const std::optional<std::string>& text) { return !text || utf8::trim(*text).empty(); }
}  // namespace

template <>
std::span<const std::string_view> wire_names<RecordingPhase>() { return kPhases; }
template <>
std::span<const std::string_view> wire_names<RecordingEndReason>() { return kEndReasons; }
template <>
std::span<const std::string_view> wire_names<TitleSource>() { return kTitleSources; }
template <>
std::span<const std::string_view> wire_names<SummaryTrigger>() { return kSummaryTriggers; }
template <>
std::span<const std::string_view> wire_names<TrackChannel>() { return kChannels; }

WallClock wall_clock(const Time& t) {
    using namespace std::chrono;
    // The offset goes in before flooring, so the date is the local one: 23:30 UTC with an offset
    // of 3600 gives 00:30 on the next day.
    const auto wall = floor<seconds>(t.time + seconds(t.offset_seconds));
    const auto day = floor<days>(wall);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> clock{wall - day};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(clock.hours().count()), static_cast<unsigned>(clock.minutes().count()),
            static_cast<unsigned>(clock.seconds().count())};
}

RecordingMeta started_recording_meta(std::string id, std::optional<std::string> title, Time started_at) {
    RecordingMeta m;
    // Has to come before the title is moved from below.
    m.title_source = blank(title) ? TitleSource::Default : TitleSource::User;
    m.id = std::move(id);
    m.title = std::move(title);
    m.started_at = started_at;
    return m;
}

TitleSource effective_title_source(const std::optional<TitleSource>& stored, const std::optional<std::string>& title) {
    if (stored) return *stored;
    return blank(title) ? TitleSource::Default : TitleSource::User;
}

}  // namespace parlox::recording
