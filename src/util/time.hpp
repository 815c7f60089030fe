#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace parlox::timefmt {

using Clock = std::chrono::system_clock;

// Digits after the seconds: 0 (none), 3, 6 or 9.
// UTC: "2026-01-02T03:04:05.123456Z".
std::string rfc3339_utc(Clock::time_point t, int subsec_digits = 0);
// The same, appended to `out`.
void append_rfc3339_utc(std::string& out, Clock::time_point t, int subsec_digits = 0);
// Local time with its offset: "2026-01-02T04:04:05+01:00".
std::string rfc3339_local(Clock::time_point t, int subsec_digits = 0);
// The same with an explicit offset east of UTC, in seconds.
std::string rfc3339_with_offset(Clock::time_point t, int offset_seconds, int subsec_digits = 0);

// Offset of local time from UTC at `t`, in seconds (TZ honoured).
int local_offset_seconds(Clock::time_point t);

// The wall-clock fields of `t` in the local time zone (TZ honoured); none
// when the C library cannot convert it.
std::optional<std::tm> local_tm(Clock::time_point t);
// `tm` through strftime's `format` (at most 127 bytes of output).
std::string format_tm(const std::tm& tm, const char* format);

}  // namespace parlox::timefmt
