#pragma once

#include <chrono>
#include <string>

namespace parlox {

// A duration for log lines, with two decimals in the largest unit that keeps
// the number at one or more: "1.25s", "350.00ms", "12.50µs", "800.00ns".
// Halves round up; a rounding that reaches the next unit stays in this one
// ("1000.00ms").
std::string format_duration(std::chrono::nanoseconds d);

// A duration in seconds with no more digits than it has: "1", "0.5",
// "2.25", "0.000000001". A negative one counts as 0.
std::string seconds_text(std::chrono::nanoseconds d);

}  // namespace parlox
