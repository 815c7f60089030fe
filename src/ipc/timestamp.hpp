#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace parlox::ipc {

// A date and time with its UTC offset (chrono's DateTime<Local> of the payload
// records): an instant plus the offset east of UTC that it is shown in.
struct LocalTime {
    std::chrono::sys_time<std::chrono::nanoseconds> time{};
    std::int32_t offset_seconds = 0;

    // The instant in the local time zone of this process (TZ honoured).
    static LocalTime local(std::chrono::system_clock::time_point t);

    // RFC 3339 as the records write it: seconds always, a fraction of 3, 6 or 9
    // digits only when there is one, "Z" for a zero offset, else +HH:MM.
    std::string rfc3339() const;
    // The Debug form: as rfc3339() but a zero offset reads +00:00.
    std::string debug() const;

    // Parses an RFC 3339 date and time with an offset ("T", "t" or a blank
    // between date and time; "Z", "z" or +HH:MM) and converts it to the local
    // time zone. Errors are chrono's messages ("premature end of input",
    // "input contains invalid characters", "trailing input", "input is out of range").
    // Instants outside what 64-bit nanoseconds hold (about 1678 to 2261) are out of range.
    static Result<LocalTime> parse_rfc3339(std::string_view text);
    // The same, keeping the offset written in the text.
    static Result<LocalTime> parse_rfc3339_fixed(std::string_view text);

    bool operator==(const LocalTime&) const = default;
};

}  // namespace parlox::ipc
