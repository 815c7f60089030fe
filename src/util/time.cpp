/*
 * Turns clock time points into RFC 3339 stamps, in UTC, at a given offset or in local time. split
 * gives whole seconds and a non-negative rest in nanoseconds, put_date_time and put_fraction write
 * them, and format adds the zone. append_rfc3339_utc keeps the text of the last second per thread,
 * so it needs no lock.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace parlox::timefmt {
namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0
    // becomes 719468: era 4, day 135080 of it, year 369, day 306, which is January 1, 1970.
    z += 719468;
    // An era is 400 years or 146097 days. The shift for negative values makes the division round
    // down: -1 falls in era -1, not 0.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0; five in a row from there have 153 days, which this formula
    // relies on.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    y = static_cast<int>(yy + (m <= 2));
}

// `v` in exactly `width` decimal digits, zeros in front (higher digits of a
// wider value are dropped, which the callers never give).
void put_digits(std::string& out, unsigned v, int width) {
    char buf[10];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

struct Split {
    long long secs;   // whole seconds since the epoch
    unsigned nanos;  // 0..999,999,999
};

Split split(Clock::time_point t, int offset_seconds) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count() +
                          static_cast<long long>(offset_seconds) * 1'000'000'000LL;
    long long secs = ns_total / 1'000'000'000LL;
    long long nanos = ns_total % 1'000'000'000LL;
    // Division rounds toward zero, so times before the epoch need a step back: -0.25 s gives 0 and
    // -250,000,000, which becomes second -1 and 750,000,000 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000LL;
        secs -= 1;
    }
    return {secs, static_cast<unsigned>(nanos)};
}

// "YYYY-MM-DDTHH:MM:SS" of `secs` (local to whatever offset it holds).
void put_date_time(std::string& out, long long secs) {
    long long days = secs / 86400;
    long long rem = secs % 86400;
    // The same step for days: second -1 is day -1 at 86399, that is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    int y;
    unsigned mo, d;
    civil_from_days(days, y, mo, d);
    if (y >= 0 && y <= 9999) {
        put_digits(out, static_cast<unsigned>(y), 4);
    } else {
        out += fmt::format("{:04}", y);
    }
    out += '-';
    put_digits(out, mo, 2);
    out += '-';
    put_digits(out, d, 2);
    out += 'T';
    put_digits(out, static_cast<unsigned>(rem / 3600), 2);
    out += ':';
    put_digits(out, static_cast<unsigned>((rem / 60) % 60), 2);
    out += ':';
    put_digits(out, static_cast<unsigned>(rem % 60), 2);
}

void put_fraction(std::string& out, unsigned nanos, int digits) {
    if (digits <= 0) return;
    const int shown = digits > 9 ? 9 : digits;
    // Digits are cut, not rounded: 999,999,999 ns at 3 digits gives .999 and never has to carry
    // into the seconds already written.
    for (int i = shown; i < 9; ++i) nanos /= 10;
    out += '.';
    put_digits(out, nanos, shown);
}

std::string format(Clock::time_point t, int offset_seconds, bool zulu, int digits) {
    const Split at = split(t, offset_seconds);
    std::string out;
    out.reserve(36);
    put_date_time(out, at.secs);
    put_fraction(out, at.nanos, digits);
    if (zulu) {
        out += 'Z';
    } else {
        // Works on the size alone, as a negative offset would give negative parts: -12600 becomes
        // "-03:30".
        const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
        out += offset_seconds < 0 ? '-' : '+';
        put_digits(out, static_cast<unsigned>(a / 3600), 2);
        out += ':';
        put_digits(out, static_cast<unsigned>((a / 60) % 60), 2);
    }
    return out;
}

// The date and time of the second last written on this thread: every log
// line carries a stamp, and lines come many to a second.
struct LastSecond {
    long long secs = 0;
    std::string text;  // empty until the first stamp
};

}  // namespace

std::string rfc3339_utc(Clock::time_point t, int subsec_digits) { return format(t, 0, true, subsec_digits); }

void append_rfc3339_utc(std::string& out, Clock::time_point t, int subsec_digits) {
    thread_local LastSecond last;
    const Split at = split(t, 0);
    // The empty check is needed because second 0 is a valid time and also the initial value of
    // secs.
    if (last.text.empty() || last.secs != at.secs) {
        last.text.clear();
        put_date_time(last.text, at.secs);
        last.secs = at.secs;
    }
    out += last.text;
    put_fraction(out, at.nanos, subsec_digits);
    out += 'Z';
}

std::string rfc3339_with_offset(Clock::time_point t, int offset_seconds, int subsec_digits) {
    return format(t, offset_seconds, false, subsec_digits);
}

int local_offset_seconds(Clock::time_point t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return 0;
    // The offset in force at t itself, so a stamp from the other side of a daylight saving change
    // keeps its own.
    return static_cast<int>(tm.tm_gmtoff);
}

std::optional<std::tm> local_tm(Clock::time_point t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return std::nullopt;
    return tm;
}

std::string format_tm(const std::tm& tm, const char* format) {
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the result does not fit, and the buffer is then unspecified; taking
    // n bytes gives an empty string in that case.
    return std::string(buf, n);
}

std::string rfc3339_local(Clock::time_point t, int subsec_digits) {
    return format(t, local_offset_seconds(t), false, subsec_digits);
}

}  // namespace parlox::timefmt
