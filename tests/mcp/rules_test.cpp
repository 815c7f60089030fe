// The rules the tools share: time bounds in a zone with clock changes, case
// folding, and the snippet around a match.
#include <gtest/gtest.h>

#include "mcp/rules.hpp"
#include "util/utf8.hpp"
#include "support/time_zone.hpp"

namespace parlox::mcp {
namespace {

recording::Time at(const char* rfc3339) {
    auto t = recording::Time::parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t.value_or(recording::Time{});
}

Instant instant(const char* rfc3339) { return at(rfc3339).time; }

TEST(McpTimeBound, FormsAndClockChangesInBerlin) {
    parlox::testing::ScopedTimeZone zone("Europe/Berlin");
    const recording::Time now = at("2026-10-19T15:30:00+02:00");
    const recording::Time new_year = at("2026-01-01T00:30:00+01:00");
    const std::string not_a_date =
        " is not a date (2026-10-19, today, yesterday), \"YYYY-MM-DD HH:MM\" or an RFC 3339 time";
    struct Case {
        const char* text;
        bool until;
        const recording::Time& now;
        std::expected<Instant, std::string> expected;
    };
    const Case cases[] = {
        {"2026-10-19T12:00:00.5Z", false, now, instant("2026-10-19T12:00:00.5Z")},
        {" 2026-10-19 14:05 ", false, now, instant("2026-10-19T14:05:00+02:00")},
        // Exact and exclusive as an until bound.
        {"2026-10-19 12:00", true, now, instant("2026-10-19T12:00:00+02:00")},
        {"2026-03-29 02:30", false, now,
         std::unexpected("\"2026-03-29 02:30\" does not exist in the local time zone")},
        // Twice on the clock: the earlier, still in summer time.
        {"2026-10-25 02:30", false, now, instant("2026-10-25T02:30:00+02:00")},
        {"2026-10-19", false, now, instant("2026-10-19T00:00:00+02:00")},
        // A date as an until bound takes its whole day.
        {"2026-10-19", true, now, instant("2026-10-20T00:00:00+02:00")},
        {" Today ", false, now, instant("2026-10-19T00:00:00+02:00")},
        {"TODAY", true, now, instant("2026-10-20T00:00:00+02:00")},
        {"yesterday", false, now, instant("2026-10-18T00:00:00+02:00")},
        {"YESTERDAY", false, new_year, instant("2025-12-31T00:00:00+01:00")},
        {"2026-02-30", false, now, std::unexpected("\"2026-02-30\"" + not_a_date)},
        {"2026-02-30 10:00", false, now, std::unexpected("\"2026-02-30 10:00\"" + not_a_date)},
        {"2026-10-19 24:00", false, now, std::unexpected("\"2026-10-19 24:00\"" + not_a_date)},
        {"last week", false, now, std::unexpected("\"last week\"" + not_a_date)},
        {"  ", false, now, std::unexpected("\"\"" + not_a_date)},
        {"to\"day\n", false, now, std::unexpected("\"to\\\"day\"" + not_a_date)},
        {"32767-12-31", true, now, std::unexpected("that date is out of range")},
        // Past what an instant holds, it is the end of time: every start is before it.
        {"32767-12-31", false, now, Instant::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_time_bound(c.text, c.until, c.now), c.expected) << c.text << (c.until ? " (until)" : "");
    }
}

TEST(McpTimeBound, AMidnightThatDoesNotExist) {
    // Santiago moves its clocks from 00:00 to 01:00.
    parlox::testing::ScopedTimeZone zone("America/Santiago");
    const recording::Time now = at("2026-06-01T12:00:00-04:00");
    EXPECT_EQ(parse_time_bound("2026-09-06", false, now),
              std::unexpected(std::string("\"2026-09-06\" does not exist in the local time zone")));
    EXPECT_EQ(parse_time_bound("2026-09-05", true, now),
              std::unexpected(std::string("\"2026-09-05\" does not exist in the local time zone")));
}

TEST(McpFoldCase, OneCharacterForOne) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const Case cases[] = {
        {"Hello WORLD", "hello world"},
        {"\xC4\xB0stanbul", "istanbul"},                 // İ
        {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\xCF\x83"},  // Σοφίας
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // full-width ＡＢ
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},  // ß stays one character
    };
    for (const Case& c : cases) EXPECT_EQ(fold_case(c.text), c.folded) << c.text;
}

TEST(McpSearchText, MatchesKeepTheirCapitalsAndSnippetsCountCharacters) {
    EXPECT_EQ(utf8::collapse_white_space("  a \n\t b\xC2\xA0" "c  "), "a b c");
    const std::string q = fold_case("Plan");
    EXPECT_EQ(find_case_insensitive("The PLAN is", q), (ByteRange{4, 8}));
    EXPECT_EQ(find_case_insensitive("no match", q), std::nullopt);
    // A folded İ is one byte, the written one two: the range is in the written text.
    EXPECT_EQ(find_case_insensitive("\xC4\xB0stanbul trip", fold_case("istanbul")), (ByteRange{0, 9}));
    // Full-width capitals fold to full-width small letters, not to ASCII.
    EXPECT_EQ(find_case_insensitive("x \xEF\xBC\xB0\xEF\xBC\xAC", fold_case("\xEF\xBD\x90\xEF\xBD\x8C")), (ByteRange{2, 8}));
    EXPECT_EQ(find_case_insensitive("x \xEF\xBC\xB0\xEF\xBC\xAC", "pl"), std::nullopt);

    const std::string word = "MATCH";
    const auto snippet = [&](const std::string& before, const std::string& after) {
        const std::string text = before + word + after;
        const auto r = find_case_insensitive(text, "match");
        EXPECT_TRUE(r);
        return r ? search_snippet(text, *r) : std::string();
    };
    const std::string sixty(60, 'a');
    EXPECT_EQ(snippet("", " tail"), "MATCH tail");
    EXPECT_EQ(snippet(sixty, sixty), sixty + "MATCH" + sixty);
    EXPECT_EQ(snippet("b" + sixty, sixty + "c"), "\u2026" + sixty + "MATCH" + sixty + "\u2026");
    // Cyrillic: 61 characters of two bytes each, cut by characters.
    std::string cyrillic;
    for (int i = 0; i < 61; ++i) cyrillic += "\xD0\x96";  // Ж
    const std::string kept = cyrillic.substr(2);
    EXPECT_EQ(snippet(cyrillic, cyrillic), "\u2026" + kept + "MATCH" + cyrillic.substr(0, 120) + "\u2026");
}

}  // namespace
}  // namespace parlox::mcp
