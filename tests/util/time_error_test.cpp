#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "util/error.hpp"
#include "util/time.hpp"

using namespace parlox;
using namespace std::chrono;

TEST(Rfc3339, UtcWithAndWithoutFraction) {
    // 2024-02-29T23:59:58.123456789Z
    const auto t = timefmt::Clock::time_point(duration_cast<timefmt::Clock::duration>(
        seconds(1709251198) + nanoseconds(123456789)));
    EXPECT_EQ(timefmt::rfc3339_utc(t), "2024-02-29T23:59:58Z");
    EXPECT_EQ(timefmt::rfc3339_utc(t, 3), "2024-02-29T23:59:58.123Z");
    EXPECT_EQ(timefmt::rfc3339_utc(t, 6), "2024-02-29T23:59:58.123456Z");
    EXPECT_EQ(timefmt::rfc3339_utc(t, 1), "2024-02-29T23:59:58.1Z");
    EXPECT_EQ(timefmt::rfc3339_utc(t, 9), "2024-02-29T23:59:58.123456789Z");
    EXPECT_EQ(timefmt::rfc3339_utc(t, 12), "2024-02-29T23:59:58.123456789Z");
    EXPECT_EQ(timefmt::rfc3339_utc(timefmt::Clock::time_point{}, 6), "1970-01-01T00:00:00.000000Z");
    // Just before the epoch.
    EXPECT_EQ(timefmt::rfc3339_utc(timefmt::Clock::time_point(-nanoseconds(1)), 3), "1969-12-31T23:59:59.999Z");
}

// The appending form keeps the last second's text: instants in turn, within
// one second, across seconds and days, and back in time, each read afresh.
TEST(Rfc3339, AppendedStampsFollowEveryInstantInTurn) {
    const struct {
        long long ns;
        const char* stamp;
    } cases[] = {
        {1709251198'123456789LL, "2024-02-29T23:59:58.123456Z"},
        {1709251198'999999999LL, "2024-02-29T23:59:58.999999Z"},
        {1709251199'000000000LL, "2024-02-29T23:59:59.000000Z"},
        {1709251200'000001000LL, "2024-03-01T00:00:00.000001Z"},
        {1709251198'500000000LL, "2024-02-29T23:59:58.500000Z"},
        {-1LL, "1969-12-31T23:59:59.999999Z"},
        {0LL, "1970-01-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        const auto t = timefmt::Clock::time_point(duration_cast<timefmt::Clock::duration>(nanoseconds(c.ns)));
        std::string line = "at ";
        timefmt::append_rfc3339_utc(line, t, 6);
        EXPECT_EQ(line, std::string("at ") + c.stamp);
        EXPECT_EQ(line.substr(3), timefmt::rfc3339_utc(t, 6));
    }
}

TEST(Rfc3339, OffsetsCrossTheDay) {
    const auto t = timefmt::Clock::time_point(seconds(1709251198));  // 23:59:58Z
    EXPECT_EQ(timefmt::rfc3339_with_offset(t, 3600), "2024-03-01T00:59:58+01:00");
    EXPECT_EQ(timefmt::rfc3339_with_offset(t, -(5 * 3600 + 30 * 60)), "2024-02-29T18:29:58-05:30");
    EXPECT_EQ(timefmt::rfc3339_with_offset(t, 0), "2024-02-29T23:59:58+00:00");
}

TEST(Rfc3339, LocalFollowsTz) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const auto t = timefmt::Clock::time_point(seconds(1709251198));
    EXPECT_EQ(timefmt::rfc3339_local(t), "2024-03-01T05:29:58+05:30");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(ErrorType, ConfigurationKindIsPrefixedAndCausesChain) {
    EXPECT_EQ(Error::config("bad hotkey").text(), "configuration error: bad hotkey");
    EXPECT_EQ(Error("plain").text(), "plain");
    Error e("failed to write config to /x");
    e.with_cause(Error::from_errno("rename", ENOENT));
    EXPECT_EQ(e.full_text(), "failed to write config to /x: rename: No such file or directory");
    EXPECT_EQ(e.os_error(), ENOENT);
    const Error copy = e;
    EXPECT_EQ(copy.full_text(), e.full_text());
}
