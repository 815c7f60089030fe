// The History screen: rows read and formatted by the job, the filter, the
// duration and date labels, and what a frame shows in the list and in the
// detail, with its messages, banner, scrolling and back-end column.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/screens/history.hpp"
#include "draw_context.hpp"
#include "screen_text.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::rows_with;
using testing::screen_lines;
using tuikit::Buffer;
using tuikit::Rect;
using Clock = std::chrono::system_clock;

// Turns a time string into the clock's own time point; the string must be valid, as the parsed
// value is read right after the check.
Clock::time_point at(const char* rfc3339) {
    auto parsed = ipc::LocalTime::parse_rfc3339(rfc3339);
    EXPECT_TRUE(parsed) << rfc3339;
    return std::chrono::time_point_cast<Clock::duration>(parsed->time);
}

// Builds a history entry as it is stored, with defaults for what a test does not care about. The
// offset written in the string matters, since build_history_row() has to convert it to local time.
ipc::HistoryEntry entry(const char* when, std::string text, std::string backend = "groq", double secs = 4.2) {
    auto parsed = ipc::LocalTime::parse_rfc3339_fixed(when);
    EXPECT_TRUE(parsed) << when;
    return ipc::HistoryEntry{*parsed, std::move(text), std::move(backend), "en", secs};
}

TEST(HistoryRows, DurationsUnderAMinuteHaveATenthAndLongerOnesMinutes) {
    // The choice between the two forms is made before rounding: 59.96 is under a minute, so it
    // becomes 60.0s and not 1m 00s. Longer times are rounded to whole seconds, 90.4 down and 90.5
    // up. There is no hour form, so 3600 gives 60 minutes.
    const std::pair<double, const char*> cases[] = {
        {4.2, "4.2s"},     {59.96, "60.0s"},  {60, "1m 00s"}, {90.4, "1m 30s"},
        {90.5, "1m 31s"},  {3600, "60m 00s"}, {0, "0.0s"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(duration_text(secs), text) << secs;
}

TEST(HistoryRows, TimesAreLocalWithTheYearOnlyForEarlierYears) {
    // Labels depend on the local zone, so the test sets one for its duration; otherwise the result
    // would change with the machine it runs on.
    const parlox::testing::ScopedTimeZone berlin("Europe/Berlin");
    const Clock::time_point now = at("2026-03-10T12:00:00Z");
    // Stored with New York's offset; shown in Berlin's time.
    const HistoryRow row = build_history_row(entry("2026-03-04T03:15:30-05:00", "hello"), now);
    EXPECT_EQ(row.when, "Mar  4 09:15");
    EXPECT_EQ(row.time, "2026-03-04 09:15:30");
    EXPECT_EQ(row.text, "hello");
    EXPECT_EQ(row.backend, "groq");
    EXPECT_EQ(row.language, "en");
    EXPECT_DOUBLE_EQ(row.duration_secs, 4.2);

    // 22:30 UTC is 23:30 in Berlin, still in 2025, so the year takes the place of the time. An
    // hour later it is 00:30 on the first of January there. The year compared is the local one,
    // not that of UTC.
    EXPECT_EQ(build_history_row(entry("2025-12-31T22:30:00Z", "x"), now).when, "Dec 31 2025");
    EXPECT_EQ(build_history_row(entry("2025-12-31T23:30:00Z", "x"), now).when, "Jan  1 00:30")
        << "already the new year in Berlin";
}

// A long history hands its newest rows on before the older ones are read:
// the same rows the whole list starts with, only when there are more.
TEST(HistoryRows, TheNewestRowsGoAheadOfALongHistory) {
    parlox::testing::TempDir dir;
    const Clock::time_point now = Clock::now();
    std::string lines;
    for (const char* text : {"one", "two", "three"}) {
        // The three entries share one time, so the order expected below comes from their place in
        // the file, with the last line first.
        lines += ipc::history_entry_line(entry("2026-01-01T10:00:00Z", text)) + "\n";
    }
    parlox::testing::write_file(dir / "three.jsonl", lines + "garbage\n");
    const struct {
        std::size_t count;
        std::vector<std::string> ahead;  // none: not called
    } cases[] = {
        {2, {"three", "two"}},
        {1, {"three"}},
        {3, {}},
        {0, {}},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::vector<std::string> ahead;
        // The callback runs before load_history_rows() returns, and what it gets is copied out as
        // text, to be compared after the call.
        auto rows = load_history_rows(dir / "three.jsonl", now, [&](const std::vector<HistoryRow>& first) {
            ++calls;
            for (const HistoryRow& row : first) ahead.push_back(row.text);
        }, c.count);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 3u) << c.count;
        // Calls are counted as well as rows, because a call with an empty list would leave the
        // collected texts unchanged and go unnoticed.
        EXPECT_EQ(calls, c.ahead.empty() ? 0 : 1) << c.count;
        EXPECT_EQ(ahead, c.ahead) << c.count;
    }
}

TEST(HistoryRows, TheFileIsReadNewestFirstAndDamagedLinesCostOnlyThemselves) {
    parlox::testing::TempDir dir;
    const Clock::time_point now = Clock::now();
    // A file with nothing but a damaged line is a success with no rows, not an error.
    parlox::testing::write_file(dir / "damaged.jsonl", "{\"timestamp\": not json\n");
    auto damaged = load_history_rows(dir / "damaged.jsonl", now);
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_TRUE(damaged->empty());

    // The first two entries have equal times and a damaged line between them; the third is a day
    // later. So both the order by time and the order among equals are checked, along with the
    // skipping.
    parlox::testing::write_file(dir / "three.jsonl",
                                ipc::history_entry_line(entry("2026-01-01T10:00:00Z", "first")) + "\n" +
                                    "garbage\n" + ipc::history_entry_line(entry("2026-01-01T10:00:00Z", "second")) +
                                    "\n" + ipc::history_entry_line(entry("2026-01-02T10:00:00Z", "third")) + "\n");
    auto rows = load_history_rows(dir / "three.jsonl", now);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].text, "third");
    EXPECT_EQ((*rows)[1].text, "second") << "equal times keep the file's reverse order";
    EXPECT_EQ((*rows)[2].text, "first");

    // A missing file is the normal state before the first dictation, so it counts as an empty
    // history.
    auto missing = load_history_rows(dir / "none.jsonl", now);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    // A path that exists but cannot be read as a file must fail, or the screen would claim that
    // there are no dictations.
    std::filesystem::create_directories(dir / "folder.jsonl");
    auto folder = load_history_rows(dir / "folder.jsonl", now);
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().empty());
}

// Makes a finished row directly, with fixed labels, so that the filter and drawing tests depend
// neither on the clock nor on the time zone.
HistoryRow row_of(std::string text, std::string backend = "groq", double secs = 4.2) {
    return HistoryRow{"Mar  4 09:15", "2026-03-04 09:15:30", std::move(backend), "en", std::move(text), secs};
}

TEST(HistoryRows, TheFilterMatchesWordBeginnings) {
    HistoryScreen screen;
    const std::vector<HistoryRow> rows{row_of("Start the market report"), row_of("update: set up the mars base"),
                                       row_of("nothing here")};
    // The filter is split into words, and for each of them some word of the text must begin with
    // it, whatever the case. "st mar" fits "Start the market", where the two are not neighbours.
    // "the mars" leaves out row 0, because "market" does not begin with "mars". Spaces alone count
    // as no filter.
    const std::pair<const char*, std::vector<std::size_t>> cases[] = {
        {"", {0, 1, 2}},      {"st mar", {0}}, {"up", {1}},     {"UP", {1}},
        {"mar", {0, 1}},      {"arket", {}},   {"   ", {0, 1, 2}}, {"the mars", {1}},
    };
    for (const auto& [filter, expected] : cases) {
        screen.filter = filter;
        EXPECT_EQ(filter_nodes(rows, screen), expected) << "'" << filter << "'";
    }
}

TEST(HistoryRows, TheFirstLineIsTheFirstThatIsNotBlank) {
    // Lines of spaces or tabs are passed over and a trailing carriage return is removed, so text
    // with Windows line ends shows no stray character in the list.
    const std::pair<const char*, const char*> cases[] = {
        {"  \nfoo\r\nbar", "foo"}, {"one", "one"}, {"", ""}, {"\n\t\n", ""}, {"a\r\n", "a"},
    };
    for (const auto& [text, first] : cases) EXPECT_EQ(first_text_line(text), first) << text;
}

// Keeps the app and the last frame as members. A test changes the state, calls draw() and then
// asks shows(), which searches that last frame and knows nothing of changes made since.
class HistoryDrawing : public AppTest {
protected:
    App app = make_app();

    // Puts the rows in place as if the job had delivered them. The flag matters: without it the
    // screen still says that it is looking.
    void load(std::vector<HistoryRow> rows) {
        app.history.loaded = true;
        app.history.entries = std::move(rows);
    }
    std::vector<std::string> draw(std::uint16_t w = 100, std::uint16_t h = 30) {
        // A fresh buffer for each frame, so text from an earlier one cannot make a later check
        // pass.
        buffer = Buffer(Rect{0, 0, w, h});
        history_screen(app, buffer, buffer.area(), unicode_context());
        return screen_lines(buffer);
    }
    bool shows(const std::string& text) const { return !rows_with(buffer, text).empty(); }

    Buffer buffer;
};

TEST_F(HistoryDrawing, MessagesForEmptyFailedAndUnmatchedLists) {
    // Drawn before anything was loaded, which must not look like an empty history.
    draw();
    EXPECT_TRUE(shows("looking..."));
    EXPECT_TRUE(shows("esc back · ? help"));

    load({});
    draw();
    EXPECT_TRUE(shows("No dictations yet"));
    EXPECT_TRUE(shows("esc back · ? help"));
    // With no rows there is nothing to open, so the hint is left out.
    EXPECT_FALSE(shows("enter open"));

    // The error is shown although the list counts as loaded and is empty, so a failed read is not
    // taken for a history without dictations. It has to be reset afterwards, or it would hide the
    // lists that follow.
    app.history.error = "Permission denied (os error 13)";
    draw();
    EXPECT_TRUE(shows("cannot read the history: Permission denied (os error 13)"));
    app.history.error.reset();

    load({row_of("a"), row_of("b")});
    app.history.filter = "foo";
    draw();
    EXPECT_TRUE(shows("nothing matches /foo"));
    EXPECT_TRUE(shows("history /foo"));
    // While the filter is typed, the input shows the text and the title leaves it out. The footer
    // changes too, because Esc then clears the filter instead of going back.
    app.history.filter_input = text_input_with("foo");
    draw();
    EXPECT_FALSE(shows("history /foo")) << "the title while typing";
    EXPECT_TRUE(shows("enter keep · esc clear"));
    EXPECT_FALSE(shows("esc back"));
}

TEST_F(HistoryDrawing, HistoryOffShowsTheBannerOverRowsOrTheLongerTextAlone) {
    // The setting is changed in the open configuration, and history_setting() follows that value.
    edit(app.config, "general.history", tomldoc::Value(false));
    ASSERT_FALSE(history_setting(app));
    load({row_of("one"), row_of("two"), row_of("three")});
    const std::vector<std::string> lines = draw();
    const auto banner = rows_with(buffer, "History is off: new dictations are not kept. C clears these.");
    ASSERT_EQ(banner.size(), 1u);
    const auto one = rows_with(buffer, "one");
    ASSERT_EQ(one.size(), 1u);
    // The banner takes two rows, itself and a blank one, which the next test counts on when it
    // works out the height of the list.
    EXPECT_EQ(one[0], banner[0] + 2) << "one blank row under the banner";

    // Without rows the short banner would offer to clear nothing, so the longer text replaces it
    // and says where to turn the history on.
    load({});
    draw();
    EXPECT_TRUE(shows("History is off, so dictations are not kept. Config > General > history turns it on."));
    EXPECT_FALSE(shows("C clears these"));
}

TEST_F(HistoryDrawing, TheListScrollsToKeepTheCursorOnTheLastRow) {
    std::vector<HistoryRow> rows;
    for (int i = 0; i < 30; ++i) rows.push_back(row_of("entry " + std::to_string(i)));
    load(rows);
    // A box of 18 rows holds 14; the notice takes 2 and the banner 2.
    edit(app.config, "general.history", tomldoc::Value(false));
    app.notice = Notice{"a notice", Role::Dim};
    app.history.cursor = 25;
    // Of the 19 rows one is the footer, so the box has 18 and its content 14. Less two for the
    // notice and two for the banner, 10 remain. With the cursor on 25 as the last row, the list
    // runs from 16 to 25.
    draw(100, 19);
    ASSERT_EQ(app.history.list_rows_shown, 10u);
    EXPECT_TRUE(shows("entry 16"));
    EXPECT_FALSE(shows("entry 15"));
    EXPECT_TRUE(shows("entry 25"));
    EXPECT_FALSE(shows("entry 26"));
    EXPECT_NE(buffer.lines()[rows_with(buffer, "entry 25")[0]].find("▌"), std::string::npos);
    // Going back up, the list starts at entry 0 and not at 3. The offset comes from the cursor
    // alone, so the position of the frame before has no influence.
    app.history.cursor = 3;
    draw(100, 19);
    EXPECT_TRUE(shows("entry 0"));
    EXPECT_FALSE(shows("entry 10"));
}

TEST_F(HistoryDrawing, ListAndDetailAtHundredByThirty) {
    // The first text begins with a blank line and has a Windows line end, so the list must pick
    // "foo". The second has a back-end name that is too long for its column and a duration in
    // minutes.
    load({row_of("  \nfoo\r\nbar", "groq", 4.2), row_of("second one", "local-whisper-large-v3-turbo-model-x", 90.4)});
    std::vector<std::string> lines = draw();
    const auto foo = rows_with(buffer, "foo");
    ASSERT_EQ(foo.size(), 1u);
    // Durations are aligned to the right and back ends padded to 18 columns, so the texts start in
    // the same column in both rows.
    EXPECT_NE(lines[foo[0]].find("▌ Mar  4 09:15    4.2s  groq                foo"), std::string::npos)
        << lines[foo[0]];
    const auto second = rows_with(buffer, "second one");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(lines[second[0]].find("Mar  4 09:15  1m 30s  local-whisper-lar…  second one"), std::string::npos)
        << lines[second[0]] << ": the back end cut to 18 with the ellipsis";
    EXPECT_TRUE(shows("j/k move · enter open · / filter · C clear · esc back · ? help"));

    app.history.open = 0;
    lines = draw();
    EXPECT_TRUE(shows("2026-03-04 09:15:30 · 4.2s · groq · en"));
    const auto head = rows_with(buffer, "2026-03-04 09:15:30");
    ASSERT_EQ(head.size(), 1u);
    // The detail shows the text as it was stored, unlike the list. The heading and a gap come
    // first, then the blank line two rows below the heading, foo at three and bar at four.
    EXPECT_EQ(lines[head[0] + 2].find("foo"), std::string::npos) << "the blank line first";
    EXPECT_NE(lines[head[0] + 3].find("foo"), std::string::npos);
    EXPECT_NE(lines[head[0] + 4].find("bar"), std::string::npos);
    // Drawing the detail fills in the largest offset and the page height, which the key handling
    // then uses. This text fits its page, so there is nowhere to scroll.
    EXPECT_EQ(app.history.max_scroll, 0u);
    EXPECT_GT(app.history.page_height, 3u);
    EXPECT_TRUE(shows("j/k scroll · ctrl+d/u page · esc back · ? help"));

    // With two entries an index of 5 points at nothing, and the screen falls back to the list
    // instead of reading past the end.
    app.history.open = 5;  // no longer in the list
    draw();
    EXPECT_TRUE(shows("second one"));
}

TEST_F(HistoryDrawing, TheDetailScrollsWithinItsPage) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
    load({row_of(text)});
    app.history.open = 0;
    // Far beyond the end on purpose: the frame has to limit the offset itself, since a new window
    // size can shorten the way to scroll without a key being pressed.
    app.history.scroll = 100;
    draw(100, 20);
    // 19 rows of box, 15 of content, 13 of body.
    EXPECT_EQ(app.history.page_height, 13u);
    EXPECT_EQ(app.history.max_scroll, 27u);
    EXPECT_TRUE(shows("line 39"));
    EXPECT_TRUE(shows("line 27"));
    EXPECT_FALSE(shows("line 26"));
}

TEST_F(HistoryDrawing, TheLoadedHistoryKnowsWhetherDictationsAreKept) {
    HistoryEntries read;
    read.entries = {row_of("a")};
    // Whether dictations are kept is taken from the configuration when the event arrives, so the
    // same result gives another answer once the setting has changed.
    handle_event(app, app_event::HistoryLoaded{read});
    EXPECT_TRUE(app.history.kept);
    edit(app.config, "general.history", tomldoc::Value(false));
    handle_event(app, app_event::HistoryLoaded{read});
    EXPECT_FALSE(app.history.kept) << "the clear dialog then counts nothing";
    // Turning the history off does not hide what was stored before: the rows are still taken over.
    EXPECT_EQ(app.history.entries.size(), 1u);
}

TEST_F(HistoryDrawing, BelowSixtyByEighteenOnlyTheNotice) {
    load({row_of("a")});
    // The screen is drawn directly and not through draw_app(), so the size check must hold here as
    // well.
    draw(59, 40);
    EXPECT_TRUE(shows("parlox needs 60x18, this terminal is 59x40"));
    EXPECT_FALSE(shows("history"));
}

}  // namespace
}  // namespace parlox::cli::tui
