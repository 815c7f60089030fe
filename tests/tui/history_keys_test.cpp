// The History screen's keys: the list, an open entry's scroll, and the
// filter typed, kept and cleared.
#include <gtest/gtest.h>

#include "cli/tui/screens/history_keys.hpp"

namespace parlox::cli::tui {
namespace {

// Builds a loaded list with the given texts; the other fields of a row keep their defaults, since
// these tests look at the text alone.
HistoryScreen with_entries(std::initializer_list<const char*> texts) {
    HistoryScreen screen;
    screen.loaded = true;
    for (const char* text : texts) {
        HistoryRow entry;
        entry.text = text;
        screen.entries.push_back(entry);
    }
    return screen;
}

// For tests where just the number of rows matters. It leaves loaded at its default, so the keys
// tested with it work without that flag.
HistoryScreen numbered_history(std::size_t count) {
    HistoryScreen screen;
    screen.entries.resize(count);
    for (std::size_t i = 0; i < count; ++i) screen.entries[i].text = "entry " + std::to_string(i);
    return screen;
}

TEST(HistoryKeys, TheListMovesWithinItsRows) {
    struct Case {
        std::size_t count;
        std::size_t from;
        Key key;
        std::size_t to;
    };
    // A page is 10 rows here and half a page 5: 15 goes up to 5, and 9 goes down to 14. Steps past
    // an end stop there, so 25 plus a page gives 29. An empty list keeps the cursor at 0, where
    // count - 1 would wrap around, and an unknown key changes nothing.
    const Case cases[] = {
        {30, 5, key::Up, 4},          {30, 0, key::Up, 0},         {30, 5, key::Down, 6},
        {30, 29, key::Down, 29},      {30, 5, key::First, 0},      {30, 5, key::Last, 29},
        {30, 15, key::PageUp, 5},     {30, 5, key::PageUp, 0},     {30, 5, key::PageDown, 15},
        {30, 25, key::PageDown, 29},  {30, 9, key::HalfPageUp, 4}, {30, 3, key::HalfPageUp, 0},
        {30, 9, key::HalfPageDown, 14}, {5, 0, key::PageDown, 4},  {0, 0, key::Down, 0},
        {0, 0, key::Last, 0},         {30, 7, key::ch(U'x'), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(key_name(c.key) + " from " + std::to_string(c.from) + " of " + std::to_string(c.count));
        HistoryScreen screen = numbered_history(c.count);
        screen.cursor = c.from;
        EXPECT_EQ(history_handle_key(screen, c.key), HistoryAnswer::Nothing);
        EXPECT_EQ(screen.cursor, c.to);
        EXPECT_FALSE(screen.open);
    }
}

TEST(HistoryKeys, EnterOpensTheEntryUnderTheCursorOfTheFilteredList) {
    HistoryScreen screen = with_entries({"alpha one", "beta two", "alpha three"});
    screen.filter = "alpha";
    // The filter leaves entries 0 and 2, so row 1 of the list is entry 2. open holds the index in
    // entries and not the row, so it still names the same entry when the filter changes.
    screen.cursor = 1;
    screen.scroll = 4;
    screen.max_scroll = 9;
    screen.page_height = 3;
    history_handle_key(screen, key::Enter);
    EXPECT_EQ(screen.open, 2u);  // "alpha three" in the entries
    // What the last opened entry left behind is reset. The largest offset is unknown until a frame
    // has laid out the new text, and the page height returns to 10 until then.
    EXPECT_EQ(screen.scroll, 0u);
    EXPECT_FALSE(screen.max_scroll);
    EXPECT_EQ(screen.page_height, 10u);
    // An empty list opens nothing.
    HistoryScreen empty;
    history_handle_key(empty, key::Enter);
    EXPECT_FALSE(empty.open);
}

TEST(HistoryKeys, AnOpenEntryScrollsWithinItsLargestOffset) {
    struct Case {
        std::size_t from;
        std::optional<std::size_t> most;
        std::size_t page;
        Key key;
        std::size_t to;
    };
    // Half of a page of 7 is rounded down to 3, so 9 becomes 12. Pages of 1 and 0 still move by
    // one row, or the keys would seem dead in a tiny window. Without a largest offset, before the
    // first frame, Down stays at 0 rather than scrolling past an end it does not know.
    const Case cases[] = {
        {3, 20, 10, key::Up, 2},           {0, 20, 10, key::Up, 0},          {3, 20, 10, key::Down, 4},
        {20, 20, 10, key::Down, 20},       {7, 20, 10, key::First, 0},       {7, 20, 10, key::Last, 20},
        {15, 20, 10, key::PageUp, 5},      {5, 20, 10, key::PageUp, 0},      {5, 20, 10, key::PageDown, 15},
        {15, 20, 10, key::PageDown, 20},   {9, 20, 10, key::HalfPageUp, 4},  {9, 20, 10, key::HalfPageDown, 14},
        {9, 20, 7, key::HalfPageDown, 12}, {9, 20, 1, key::HalfPageDown, 10}, {9, 20, 0, key::PageDown, 10},
        {0, std::nullopt, 10, key::Down, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(key_name(c.key) + " from " + std::to_string(c.from) + " page " + std::to_string(c.page));
        HistoryScreen screen = numbered_history(3);
        screen.open = 1;
        screen.scroll = c.from;
        screen.max_scroll = c.most;
        screen.page_height = c.page;
        screen.cursor = 1;
        EXPECT_EQ(history_handle_key(screen, c.key), HistoryAnswer::Nothing);
        EXPECT_EQ(screen.scroll, c.to);
        EXPECT_EQ(screen.open, 1u);
        EXPECT_EQ(screen.cursor, 1u);  // the list's cursor is left alone
    }
    // Esc goes back one level at a time: the first closes the entry and is used up by that, the
    // second finds the list and asks to leave the screen.
    HistoryScreen screen = numbered_history(3);
    screen.open = 1;
    EXPECT_EQ(history_handle_key(screen, key::Esc), HistoryAnswer::Nothing);
    EXPECT_FALSE(screen.open);
    EXPECT_EQ(history_handle_key(screen, key::Esc), HistoryAnswer::Leave);
}

TEST(HistoryKeys, ClearEscAndTheFilter) {
    HistoryScreen screen = with_entries({"alpha one", "beta two", "alpha three"});
    // The key handler just reports the wish to clear. The entries are untouched, as the last check
    // of this test still finds three.
    EXPECT_EQ(history_handle_key(screen, key::Clear), HistoryAnswer::Clear);

    // The filter input opens with the kept text.
    screen.filter = "al";
    screen.cursor = 1;
    history_handle_key(screen, key::Filter);
    ASSERT_TRUE(screen.filter_input);
    EXPECT_EQ(text_input_value(*screen.filter_input), "al");
    EXPECT_TRUE(history_typing(screen));
    // Typing: the filter follows, the cursor goes back to the top.
    for (const char32_t c : {U'p', U'h'}) {
        // Set back to 1 before each letter, so that each of them is shown to reset the cursor.
        screen.cursor = 1;
        EXPECT_EQ(history_handle_key(screen, key::ch(c)), HistoryAnswer::Nothing);
        EXPECT_EQ(screen.cursor, 0u);
    }
    EXPECT_EQ(screen.filter, "alph");
    // The filter applies while it is still being typed. The result holds indices into entries, not
    // texts.
    EXPECT_EQ(history_visible_entries(screen), (std::vector<std::size_t>{0, 2}));
    // Enter keeps it; keys go back to the list.
    history_handle_key(screen, key::Enter);
    EXPECT_FALSE(screen.filter_input);
    EXPECT_EQ(screen.filter, "alph");
    // While the input was open this key would have gone to the text; now it moves the list again.
    history_handle_key(screen, key::Last);
    EXPECT_EQ(screen.cursor, 1u);  // the last of two rows kept
    // Esc with a filter clears it and stays; a second Esc leaves.
    EXPECT_EQ(history_handle_key(screen, key::Esc), HistoryAnswer::Nothing);
    EXPECT_TRUE(screen.filter.empty());
    EXPECT_EQ(history_handle_key(screen, key::Esc), HistoryAnswer::Leave);

    // Esc while typing drops the filter altogether.
    screen.filter = "beta";
    history_handle_key(screen, key::Filter);
    // The letter is added behind the kept text, which makes "betax" and matches nothing.
    history_handle_key(screen, key::ch(U'x'));
    EXPECT_EQ(screen.filter, "betax");
    EXPECT_TRUE(history_visible_entries(screen).empty());
    history_handle_key(screen, key::Esc);
    EXPECT_FALSE(screen.filter_input);
    // The whole filter goes, not just the letter typed since the input was opened: "beta" is not
    // restored.
    EXPECT_TRUE(screen.filter.empty());
    EXPECT_EQ(history_visible_entries(screen).size(), 3u);
}

TEST(HistoryKeys, TheCursorIsClampedToTheFilteredList) {
    HistoryScreen screen = with_entries({"alpha", "beta", "gamma", "alpha again"});
    screen.cursor = 3;
    screen.filter = "alpha";  // two rows now
    // The key has no meaning in the list, yet the cursor moves from 3 to 1. The clamp belongs to
    // the handling of a key as such, because the filter can shrink the list under the cursor.
    history_handle_key(screen, key::ch(U'z'));
    EXPECT_EQ(screen.cursor, 1u);
    screen.filter = "nothing";
    history_handle_key(screen, key::Down);
    // With no rows left there is no last row to clamp to, so the cursor rests at 0.
    EXPECT_EQ(screen.cursor, 0u);
}

}  // namespace
}  // namespace parlox::cli::tui
