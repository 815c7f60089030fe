/*
 * Checks the two ways a duration becomes text and how an Error carries typed details. The duration
 * tests compare tables of inputs with exact strings, while the error test builds a chain of causes
 * and searches it from the outer end, then again through copies.
 */
#include <gtest/gtest.h>

#include "util/duration.hpp"
#include "util/error.hpp"

using namespace parlox;
using namespace std::chrono_literals;

namespace {

TEST(FormatDuration, TwoDecimalsInTheLargestUnit) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The unit is chosen before rounding: 999'999'999ns is under a second, so it stays in
    // milliseconds and rounds up to 1000.00ms. Halves round up, as 1.005ms gives 1.01ms while one
    // nanosecond less gives 1.00ms. Negative input counts as zero.
    const std::vector<Case> cases = {
        {350ms, "350.00ms"},
        {1250ms, "1.25s"},
        {12'500ns, "12.50µs"},
        {800ns, "800.00ns"},
        {0ns, "0.00ns"},
        {999'999'999ns, "1000.00ms"},
        {1'005'000ns, "1.01ms"},
        {1'004'999ns, "1.00ms"},
        {90s, "90.00s"},
        {-5ms, "0.00ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(SecondsText, WholeSecondsWithoutADecimalAndAFractionOnlyWhenThereIsOne) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // Trailing zeros of the fraction are dropped, so 2250ms is 2.25, and a negative duration gives
    // 0.
    const std::vector<Case> cases = {
        {1s, "1"},       {15s, "15"},    {500ms, "0.5"},      {2250ms, "2.25"},  {0ns, "0"},
        {1ns, "0.000000001"}, {300s, "300"}, {1'234ms, "1.234"}, {100ms, "0.1"}, {-3s, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_text(c.d), c.text) << c.d.count();
}

struct Status418 : ErrorDetail {
    int code = 418;
};
struct Other : ErrorDetail {};

TEST(ErrorDetails, FoundAlongTheCausesAndKeptByCopies) {
    Error inner("teapot");
    inner.with_detail(Status418{});
    Error outer("brewing failed");
    outer.with_cause(Error("middle").with_cause(std::move(inner)));

    ASSERT_NE(outer.find_detail<Status418>(), nullptr);
    EXPECT_EQ(outer.find_detail<Status418>()->code, 418);
    EXPECT_EQ(outer.detail<Status418>(), nullptr) << "only this link's own";
    EXPECT_EQ(outer.find_detail<Other>(), nullptr);
    EXPECT_EQ(outer.innermost().text(), "teapot");
    EXPECT_EQ(outer.full_text(), "brewing failed: middle: teapot") << "details add no text";

    const Error copy = outer;
    Error assigned("x");
    assigned = copy;
    for (const Error* e : std::initializer_list<const Error*>{&copy, &assigned}) {
        ASSERT_NE(e->find_detail<Status418>(), nullptr);
        EXPECT_EQ(e->full_text(), "brewing failed: middle: teapot");
    }

    Error replaced("r");
    replaced.with_detail(Status418{});
    // One link holds a single detail: the second call replaces the first even though the types
    // differ.
    replaced.with_detail(Other{});
    EXPECT_EQ(replaced.detail<Status418>(), nullptr);
    EXPECT_NE(replaced.detail<Other>(), nullptr);
}

}  // namespace
