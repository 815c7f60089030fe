/*
 * Checks how a recording gets its id and how the source of its title is decided. The id joins the
 * start, shown in the offset its Time carries and cut to the minute, with a slug of the title; a
 * repeated id then gets a number. The remaining tests cover the choice between a stored title
 * source and one derived from the title, and the metadata a recording starts with.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "recording/record.hpp"
#include "recording/recording_id.hpp"
#include "support/time_zone.hpp"

namespace parlox::recording {
namespace {

using namespace std::chrono;

TEST(RecordingId, FromTheLocalStartTimeAndTheTitle) {
    // Must be in place before Time::local runs, which takes its offset from the zone set here.
    testing::ScopedTimeZone zone("Europe/Berlin");
    // 13:05 UTC is 14:05 in Berlin in March.
    const Time started = Time::local(sys_days{year{2025} / March / 7} + hours(13) + minutes(5) + seconds(9));
    ASSERT_EQ(started.offset_seconds, 3600);
    struct Case {
        const char* title;
        const char* id;
    };
    // Each run of characters other than ASCII letters and digits becomes one "-", and those at the
    // ends go. An empty slug takes its "_" with it. Literals are split where the next letter would
    // be read as part of the hex escape.
    const Case cases[] = {
        {"Weekly sync: Q3 plans!", "2025-03-07_1405_weekly-sync-q3-plans"},
        {"\xC3\x9C" "ber Caf\xC3\xA9", "2025-03-07_1405_ber-caf"},
        {"?!... --", "2025-03-07_1405"},
        {"", "2025-03-07_1405"},
        {"  Standup  ", "2025-03-07_1405_standup"},
        {"2025 Roadmap", "2025-03-07_1405_2025-roadmap"},
        // 39 letters, a blank, then more: the "-" at the cut goes.
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklm and more", "2025-03-07_1405_abcdefghijklmnopqrstuvwxyzabcdefghijklm"},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn and more", "2025-03-07_1405_abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
        // A stray byte that is not UTF-8 counts as one more character.
        {"a\xFF" "b", "2025-03-07_1405_a-b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recording_base_id(started, c.title), c.id) << c.title;
    }
    // The cut is at 40 characters: 39 letters and "-" fill it, and dropping the "-" leaves 39.
    EXPECT_EQ(title_slug("abcdefghijklmnopqrstuvwxyzabcdefghijklm and more").size(), 39U);
}

TEST(RecordingId, UsesTheOffsetTheTimeCarries) {
    auto utc = Time::parse_rfc3339_fixed("2025-12-31T23:59:59Z");
    auto east = Time::parse_rfc3339_fixed("2025-12-31T23:59:59-05:30");
    ASSERT_TRUE(utc && east);
    EXPECT_EQ(recording_base_id(*utc, ""), "2025-12-31_2359");
    EXPECT_EQ(recording_base_id(*east, ""), "2025-12-31_2359");
    // 23:59:59 at -05:30 is 05:29:59 UTC on the next day, so 10:59 at +05:30. The id moves to
    // another day and year.
    east->offset_seconds = 5 * 3600 + 30 * 60;  // the same instant shown in India
    EXPECT_EQ(recording_base_id(*east, ""), "2026-01-01_1059");
}

TEST(RecordingId, LaterFoldersOfTheSameNameAreNumbered) {
    EXPECT_EQ(numbered_recording_id("2025-03-07_1405", 1), "2025-03-07_1405");
    EXPECT_EQ(numbered_recording_id("2025-03-07_1405", 2), "2025-03-07_1405-2");
    EXPECT_EQ(numbered_recording_id("2025-03-07_1405_standup", 3), "2025-03-07_1405_standup-3");
}

TEST(EffectiveTitleSource, TheStoredSourceElseTheTitle) {
    struct Case {
        std::optional<TitleSource> stored;
        std::optional<std::string> title;
        TitleSource effective;
    };
    // A stored source wins even where the title disagrees. Without one, a title with visible text
    // means User, a missing or blank one Default.
    const Case cases[] = {
        {TitleSource::Llm, "Standup", TitleSource::Llm},
        {TitleSource::Default, "Standup", TitleSource::Default},
        {TitleSource::User, std::nullopt, TitleSource::User},
        {std::nullopt, "Standup", TitleSource::User},
        {std::nullopt, std::nullopt, TitleSource::Default},
        {std::nullopt, "", TitleSource::Default},
        {std::nullopt, " \t\n\xE2\x80\x83", TitleSource::Default},  // an em space is white space too
    };
    for (const auto& c : cases) {
        RecordingMeta m;
        m.title_source = c.stored;
        m.title = c.title;
        EXPECT_EQ(effective_title_source(m), c.effective) << c.title.value_or("(null)");
        RecordingHeader h;
        h.title_source = c.stored;
        h.title = c.title;
        EXPECT_EQ(effective_title_source(h), c.effective);
    }
}

TEST(StartedRecordingMeta, TitleSourceFollowsTheTitle) {
    const Time t{};
    EXPECT_EQ(started_recording_meta("a", "Standup", t).title_source, TitleSource::User);
    EXPECT_EQ(started_recording_meta("a", "  ", t).title_source, TitleSource::Default);
    EXPECT_EQ(started_recording_meta("a", std::nullopt, t).title_source, TitleSource::Default);
    const RecordingMeta m = started_recording_meta("a", "  ", t);
    // The blank title is kept as given; just its source says Default.
    EXPECT_EQ(m.title, "  ");
    EXPECT_EQ(m.status, RecordingPhase::Recording);
    EXPECT_EQ(m.version, 1U);
    EXPECT_EQ(m.sample_rate, 16000U);
}

}  // namespace
}  // namespace parlox::recording
