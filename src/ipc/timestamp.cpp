/*
 * Converts between LocalTime and RFC 3339 text. A LocalTime holds an instant in nanoseconds plus
 * an offset in seconds that affects only how it is written. Parsing walks the text with a Cursor
 * that remembers its first error, checks the ranges, and then turns the civil date into seconds
 * since 1970 with the offset taken out.
 */
#include "ipc/timestamp.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace parlox::ipc {

namespace {

using namespace std::chrono;

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns needs 3, 1,500,000
// needs 6 and 1,500 needs 9.
int subsec_digits(long long nanos) {
    if (nanos == 0) return 0;
    if (nanos % 1'000'000 == 0) return 3;
    if (nanos % 1'000 == 0) return 6;
    return 9;
}

// The remainder is negative before 1970, so a second is added: -1 ns gives 999,999,999, the
// fraction counted from the start of its second.
long long nanos_of(const LocalTime& t) {
    long long ns = t.time.time_since_epoch().count() % 1'000'000'000LL;
    if (ns < 0) ns += 1'000'000'000LL;
    return ns;
}

system_clock::time_point to_sys(const LocalTime& t) { return time_point_cast<system_clock::duration>(t.time); }

// Counts days from 1970-01-01 with years that start in March, which puts the leap day last. For
// 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 is 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; the caller tests the month first.
unsigned days_in_month(long long y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A small cursor with chrono's error kinds.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    const char* err = nullptr;

    // Keeps the first error and returns false, so it can end a chain of && directly.
    bool fail(const char* e) {
        if (!err) err = e;
        return false;
    }
    // Takes exactly `n` digits; on failure the cursor stays at the offending character.
    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= s.size()) return fail("premature end of input");
            const char c = s[i];
            if (c < '0' || c > '9') return fail("input contains invalid characters");
            out = out * 10 + (c - '0');
            ++i;
        }
        return true;
    }
    bool lit(char c) {
        if (i >= s.size()) return fail("premature end of input");
        if (s[i] != c) return fail("input contains invalid characters");
        ++i;
        return true;
    }
};

}  // namespace

LocalTime LocalTime::local(system_clock::time_point t) {
    LocalTime lt;
    lt.time = time_point_cast<nanoseconds>(t);
    lt.offset_seconds = timefmt::local_offset_seconds(t);
    return lt;
}

std::string LocalTime::rfc3339() const {
    const int digits = subsec_digits(nanos_of(*this));
    if (offset_seconds == 0) return timefmt::rfc3339_utc(to_sys(*this), digits);
    return timefmt::rfc3339_with_offset(to_sys(*this), offset_seconds, digits);
}

std::string LocalTime::debug() const {
    return timefmt::rfc3339_with_offset(to_sys(*this), offset_seconds, subsec_digits(nanos_of(*this)));
}

Result<LocalTime> LocalTime::parse_rfc3339_fixed(std::string_view text) {
    Cursor c{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    long long nanos = 0;
    int offset = 0;
    bool ok = c.digits(4, y) && c.lit('-') && c.digits(2, mo) && c.lit('-') && c.digits(2, d);
    if (ok) {
        if (c.i >= text.size()) {
            ok = c.fail("premature end of input");
        } else if (text[c.i] == 'T' || text[c.i] == 't' || text[c.i] == ' ') {
            ++c.i;
        } else {
            ok = c.fail("input contains invalid characters");
        }
    }
    ok = ok && c.digits(2, h) && c.lit(':') && c.digits(2, mi) && c.lit(':') && c.digits(2, sec);
    if (ok && c.i < text.size() && text[c.i] == '.') {
        ++c.i;
        int n = 0;
        // ".25" adds 2 * 100,000,000 and 5 * 10,000,000. After nine digits the scale reaches 0,
        // and further digits are consumed but cut off, not rounded.
        long long scale = 100'000'000;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            if (scale > 0) {
                nanos += (text[c.i] - '0') * scale;
                scale /= 10;
            }
            ++c.i;
            ++n;
        }
        if (n == 0) ok = c.fail(c.i >= text.size() ? "premature end of input" : "input contains invalid characters");
    }
    if (ok) {
        if (c.i >= text.size()) {
            ok = c.fail("premature end of input");
        } else if (text[c.i] == 'Z' || text[c.i] == 'z') {
            ++c.i;
        } else if (text[c.i] == '+' || text[c.i] == '-') {
            const bool neg = text[c.i] == '-';
            ++c.i;
            int oh = 0, om = 0;
            ok = c.digits(2, oh);
            // The colon is optional: "+02:00" and "+0200" give the same offset.
            if (ok && c.i < text.size() && text[c.i] == ':') ++c.i;
            ok = ok && c.digits(2, om);
            if (ok && (oh > 23 || om > 59)) ok = c.fail("input is out of range");
            offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
        } else {
            ok = c.fail("input contains invalid characters");
        }
    }
    // Tested before the date and time ranges, so month 13 followed by extra text reports "trailing
    // input".
    if (ok && c.i != text.size()) ok = c.fail("trailing input");
    // The month is tested before days_in_month uses it. Second 60 is refused.
    if (ok && (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo)) ||
               h > 23 || mi > 59 || sec > 59)) {
        ok = c.fail("input is out of range");
    }
    if (!ok) return std::unexpected(Error(c.err ? c.err : "input contains invalid characters", ErrorKind::Protocol));
    const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // Subtracting the offset gives UTC: 12:00 at +02:00 becomes 10:00.
    const long long secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
    // The instant is held in nanoseconds of 64 bits (about the years 1678 to
    // 2261); keep a margin of two days for the offsets added when it is written.
    constexpr long long kLimit = 9'223'372'036LL - 2 * 86'400LL;
    // Has to come before the multiplication below, which could otherwise overflow 64 bits.
    if (secs > kLimit || secs < -kLimit) return std::unexpected(Error("input is out of range", ErrorKind::Protocol));
    LocalTime t;
    t.time = sys_time<nanoseconds>(nanoseconds(secs * 1'000'000'000LL + nanos));
    t.offset_seconds = offset;
    return t;
}

Result<LocalTime> LocalTime::parse_rfc3339(std::string_view text) {
    auto t = parse_rfc3339_fixed(text);
    if (!t) return t;
    // The instant stays the same; only the written offset changes, to the local one in force at
    // that instant.
    t->offset_seconds = timefmt::local_offset_seconds(to_sys(*t));
    return t;
}

}  // namespace parlox::ipc
