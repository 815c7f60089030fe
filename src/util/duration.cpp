/*
 * Formats durations with integer arithmetic, either rounded to two decimals in a fitting unit or
 * exactly in seconds.
 */
#include "util/duration.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace parlox {

std::string format_duration(std::chrono::nanoseconds d) {
    const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    std::uint64_t unit = 1;
    const char* suffix = "ns";
    if (ns >= 1'000'000'000) {
        unit = 1'000'000'000;
        suffix = "s";
    } else if (ns >= 1'000'000) {
        unit = 1'000'000;
        suffix = "ms";
    } else if (ns >= 1'000) {
        unit = 1'000;
        suffix = "µs";
    }
    std::uint64_t whole = ns / unit;
    const std::uint64_t rest = ns % unit;
    // Hundredths of the unit, half up; the division by unit cannot overflow
    // as rest < unit <= 1e9.
    std::uint64_t hundredths = (rest * 100 + unit / 2) / unit;
    // Rounding can fill the unit: 999'999 ns is 999 µs with a rest of 999, which gives 100
    // hundredths, so the result is "1000.00µs".
    if (hundredths == 100) {
        ++whole;
        hundredths = 0;
    }
    return fmt::format("{}.{:02}{}", whole, hundredths, suffix);
}

std::string seconds_text(std::chrono::nanoseconds d) {
    const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    std::string out = fmt::format("{}", ns / 1'000'000'000);
    if (const std::uint64_t rest = ns % 1'000'000'000; rest != 0) {
        // Padding to nine digits keeps leading zeros: 2'050'000'000 ns leaves "050000000", trimmed
        // to "05", hence "2.05". The rest is not zero, so a digit always remains.
        std::string fraction = fmt::format("{:09}", rest);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.' + fraction;
    }
    return out;
}

}  // namespace parlox
