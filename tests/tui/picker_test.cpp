// The picker: word filter, order, the unset and typed entries, its keys and
// its drawing in both glyph sets.
#include <gtest/gtest.h>

#include "draw_context.hpp"

#include "cli/tui/widgets/picker.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Buffer;
using tuikit::Modifier;
using tuikit::Rect;
using Lines = std::vector<std::string>;

// Drives the picker from the outside, with plain data in and plain data out. Small helpers build
// option items and turn them into a picker, key presses change its query and cursor, and the tests
// then read back the filtered entries, the key's outcome or the drawn rows. The cursor is an index
// into the filtered entries rather than into the item list, so an unset entry shifts the items by
// one and each change of the query can change what an index means. Drawing takes the picker as
// const and works out the scroll position from the cursor and the area.
OptionItem item(std::string value, std::string description = "", std::string label = "") {
    OptionItem i;
    // The label must be set first: it falls back to a copy of the value, and the next line moves
    // the value away.
    i.label = label.empty() ? value : std::move(label);
    i.value = std::move(value);
    i.description = std::move(description);
    return i;
}

// An item that is listed but can't be chosen. Drawing puts the tag before the description in
// faint, and Enter on it returns the reason as the text of an Unusable outcome.
OptionItem dimmed_item(std::string value, std::string description, std::string tag, std::string reason) {
    OptionItem i = item(std::move(value), std::move(description));
    i.tag = std::move(tag);
    i.reason = std::move(reason);
    return i;
}

// An unset description that is present, not merely non-empty, is what adds the unset entry. The
// current value decides where the cursor starts.
Picker picker_of(std::vector<OptionItem> items, std::optional<std::string> unset = {}, bool typed = false,
                 std::optional<std::string> current = {}) {
    OptionList list{.items = std::move(items), .unset_description = std::move(unset), .typed_allowed = typed};
    // The last argument turns completion on. With false, Tab gives the outcome Nothing; the path
    // picker further down passes true and gets Complete.
    return picker_from_options("choose", std::move(list), std::move(current), false);
}

// Goes through the key handler one character at a time, so the cursor returns to the top as it
// would for a user. Outcomes are dropped, and an empty text leaves the picker as it was.
void type(Picker& p, std::u32string_view text) {
    for (const char32_t c : text) picker_key(p, key::ch(c));
}

// The entries as short words: "unset", an item's value, or "use:" + text.
std::vector<std::string> shown(const Picker& p) {
    std::vector<std::string> out;
    for (const PickerEntry& e : picker_filtered(p)) {
        if (e.kind == PickerEntry::Kind::Unset) out.push_back("unset");
        // The item index is read only for this kind; it points into the full list of options, not
        // into the filtered entries.
        if (e.kind == PickerEntry::Kind::Item) out.push_back(p.options.items[e.item].value);
        if (e.kind == PickerEntry::Kind::Typed) out.push_back("use:" + e.typed);
    }
    return out;
}

// Each word of the query must begin some word of some text, in any order. Besides spaces, the
// characters / - _ : and . split words, so "large v3" finds "openai/whisper-large-v3", while
// "isper" fails as it sits inside a word. A blank query matches even when there are no texts.
TEST(WordsMatch, PrefixesOfWords) {
    const struct {
        std::string query;
        std::vector<std::string_view> texts;
        bool match;
    } cases[] = {
        {"groq whisper", {"groq", "Whisper on Groq"}, true},
        {"whisper groq", {"groq", "Whisper on Groq"}, true},
        {"wh gr", {"groq", "Whisper on Groq"}, true},
        {"isper", {"groq", "Whisper on Groq"}, false},
        {"large v3", {"openai/whisper-large-v3", ""}, true},
        {"WHISPER", {"openai/whisper_large:v3.turbo"}, true},
        {"turbo", {"openai/whisper_large:v3.turbo"}, true},
        {"ÉCOLE", {"école"}, true},  // full lower-casing, not ASCII only
        {"groq x", {"groq"}, false},
        {"  ", {"anything"}, true},
        {"", {}, true},
        {"a", {"", "  -"}, false},
    };
    for (const auto& c : cases) {
        bool got = false;
        // The texts go in as a braced list, whose length is fixed in the source, so each count
        // needs its own call. A case with three texts would have its third ignored here.
        switch (c.texts.size()) {
            case 0: got = words_match(c.query, {}); break;
            case 1: got = words_match(c.query, {c.texts[0]}); break;
            default: got = words_match(c.query, {c.texts[0], c.texts[1]}); break;
        }
        EXPECT_EQ(got, c.match) << c.query;
    }
}

// A match on label or value ranks as equal, then starts with, then the rest. For "foo", the items
// "Foo" and "bar" (labelled "foo") are equal, "foobar" and "x" (labelled "Foo-label") start with
// it, and "the-foo" comes last. For "fo" nothing is equal, so "foobar" moves ahead of "Foo" by
// list order.
TEST(PickerFilter, EntriesAndTheirOrder) {
    const std::vector<OptionItem> items = {
        item("the-foo", "mentions foo"),   item("foobar", "starts with it"), item("Foo", "equal but for case"),
        item("bar", "nothing", "foo"),     item("other", "not at all"),     item("x", "", "Foo-label"),
    };
    const struct {
        const char* name;
        std::u32string query;
        std::optional<std::string> unset;
        bool typed;
        std::vector<std::string> entries;
    } cases[] = {
        {"no query: unset first, all in order", U"", "keep the default", false,
         {"unset", "the-foo", "foobar", "Foo", "bar", "other", "x"}},
        {"equal, then starts with, then the rest; ties keep their order", U"foo", {}, false,
         {"Foo", "bar", "foobar", "x", "the-foo"}},
        {"two words in any order", U"with starts", {}, false, {"foobar"}},
        {"an inner piece of a word is no match", U"oob", {}, false, {}},
        {"the unset entry by its first letters", U"un", "keep the default", false, {"unset"}},
        {"not by its last letters", U"set", "keep the default", false, {}},
        {"unless its description has them", U"set", "settings stay", false, {"unset"}},
        {"a typed entry ends the list", U"fo", {}, true, {"foobar", "Foo", "bar", "x", "the-foo", "use:fo"}},
        {"no typed entry for a value in another ASCII case", U"OTHER", {}, true, {"other"}},
        {"the typed text is trimmed", U"  zzz ", {}, true, {"use:zzz"}},
    };
    for (const auto& c : cases) {
        Picker p = picker_of(items, c.unset, c.typed);
        type(p, c.query);
        EXPECT_EQ(shown(p), c.entries) << c.name;
    }
    // Only A to Z are folded for the typed entry.
    Picker accents = picker_of({item("é")}, {}, true);
    // Word matching lower-cases É and so keeps the item listed, yet the check for an equal value
    // sees two different texts and still offers the typed entry.
    type(accents, U"É");
    EXPECT_EQ(shown(accents), (std::vector<std::string>{"é", "use:É"}));
    // A lower score sorts first: 0 for equal, 1 for starts with, 2 for the rest. Blanks around the
    // query are ignored, and an empty query scores 2 instead of counting as a prefix, so without a
    // query the items tie and keep their order.
    EXPECT_EQ(item_score("FOO", items[2]), 0);
    EXPECT_EQ(item_score(" foo ", items[1]), 1);
    EXPECT_EQ(item_score("", items[2]), 2);
}

TEST(PickerKeys, CursorAndOutcomes) {
    const std::vector<OptionItem> six = {item("a"), item("b"), item("c"), item("d"), item("e"), item("f")};
    using K = PickerOutcomeKind;
    // Six entries allow cursors 0 to 5, and moves stop at the ends without wrapping. PageDown from
    // 3 is held at 5.
    const struct {
        const char* name;
        std::size_t start;
        Key key;
        std::size_t cursor;
    } moves[] = {
        {"Down", 2, key::Down, 3},
        {"Down at the end stays", 5, key::Down, 5},
        {"Up at the top stays", 0, key::Up, 0},
        {"PageDown from 3 of 6", 3, key::PageDown, 5},
        {"PageUp", 5, key::PageUp, 0},
        {"Home", 4, key::First, 0},
        {"End", 1, key::Last, 5},
        {"Left moves the text cursor only", 4, key::Left, 4},
    };
    for (const auto& m : moves) {
        Picker p = picker_of(six);
        p.cursor = m.start;
        EXPECT_EQ(picker_key(p, m.key), (PickerOutcome{K::Nothing, {}})) << m.name;
        EXPECT_EQ(p.cursor, m.cursor) << m.name;
    }

    Picker p = picker_of(six);
    p.cursor = 4;
    // No item starts with "x", so the filtered list is now empty, which the Enter below relies on.
    EXPECT_EQ(picker_key(p, key::ch(U'x')), (PickerOutcome{K::Nothing, {}}));
    EXPECT_EQ(p.cursor, 0u);  // typing goes back to the top
    EXPECT_EQ(picker_key(p, key::Enter), (PickerOutcome{K::Nothing, {}}));  // no entries: nothing to choose
    EXPECT_EQ(picker_key(p, key::Backspace), (PickerOutcome{K::Nothing, {}}));
    EXPECT_EQ(picker_key(p, key::Complete), (PickerOutcome{K::Nothing, {}}));  // Tab without completion
    // Covers two keys at once: Backspace removed the "x", and Tab put no text in its place.
    EXPECT_EQ(text_input_value(p.query), "");
    EXPECT_EQ(picker_key(p, key::Esc), (PickerOutcome{K::Cancelled, {}}));

    // With no query the entries are unset at 0, "ok" at 1 and "no" at 2. Enter leaves the picker
    // unchanged, so each Down below moves on from the entry just tried.
    Picker mixed = picker_of({item("ok"), dimmed_item("no", "", "coming soon", "no is not implemented yet")}, "default",
                             true);
    EXPECT_EQ(picker_key(mixed, key::Enter), (PickerOutcome{K::Unset, {}}));
    picker_key(mixed, key::Down);
    EXPECT_EQ(picker_key(mixed, key::Enter), (PickerOutcome{K::Item, "ok"}));
    picker_key(mixed, key::Down);
    EXPECT_EQ(picker_key(mixed, key::Enter), (PickerOutcome{K::Unusable, "no is not implemented yet"}));
    // Neither the items nor the unset entry match these words, so the typed entry stands alone at
    // index 0, where typing has put the cursor. The inner blank is kept in the outcome.
    type(mixed, U"new one");
    EXPECT_EQ(picker_key(mixed, key::Enter), (PickerOutcome{K::Typed, "new one"}));

    Picker path = picker_from_options("path", OptionList{.typed_allowed = true}, std::nullopt, true);
    EXPECT_EQ(picker_key(path, key::Complete), (PickerOutcome{K::Complete, {}}));
}

// "c" is the third item, but the unset entry before it makes its position 3. No current value
// means the unset entry is the current one; without such an entry there is no current position,
// and the cursor starts at 0, as it does for an unknown value.
TEST(PickerKeys, TheCurrentValuePlacesTheCursor) {
    const std::vector<OptionItem> items = {item("a"), item("b"), item("c")};
    EXPECT_EQ(picker_of(items, "default", false, "c").cursor, 3u);
    EXPECT_EQ(picker_of(items, "default", false, std::nullopt).cursor, 0u);
    EXPECT_EQ(picker_of(items, {}, false, "zz").cursor, 0u);
    EXPECT_EQ(picker_current_position(picker_of(items, {}, false, std::nullopt)), std::nullopt);

    // A list that arrives later: on the current value while nothing is typed,
    // else the cursor stays within the entries.
    Picker loading = picker_from_options("device", OptionList{.state = ListState::Loading}, "b", false);
    EXPECT_EQ(loading.cursor, 0u);
    picker_set_items(loading, OptionList{.items = items});
    EXPECT_EQ(loading.cursor, 1u);
    type(loading, U"c");
    // Deliberately out of range: the query "c" leaves one entry, so the new list must pull the
    // cursor back to 0. It can't go to the current value "b", which the filter hides.
    loading.cursor = 7;
    picker_set_items(loading, OptionList{.items = items});
    EXPECT_EQ(loading.cursor, 0u);
}

std::vector<OptionItem> numbered(std::size_t n) {
    std::vector<OptionItem> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(item("item-" + std::to_string(i), "number " + std::to_string(i)));
    return out;
}

Lines draw(const Picker& p, Rect area, const DrawContext& ctx) {
    Buffer b(area);
    draw_picker(p, b, area, ctx);
    return b.lines();
}

TEST(PickerDrawing, ALongListTakesTheAreaScrollsToTheCursorAndMarksWhatIsHidden) {
    Picker p = picker_of(numbered(30), {}, false, "item-21");
    // The current value had placed the cursor at 21. One step up leaves that row just below the
    // visible part, so the first drawing shows no current mark.
    p.cursor = 20;
    // Every row the area has; the bottom border says how many entries are
    // hidden and which way.
    Lines expected{
        "┏ choose ━━━━━━━━━━━━━━━━━━━━━━━━━━┓",
        "┃ ›                                ┃",
    };
    // Of 20 rows, two borders and the query line leave 17 for entries. With the cursor on the last
    // of them, entries 4 to 20 show and 30 - 17 = 13 are hidden.
    for (int i = 4; i <= 19; ++i) {
        const std::string label = "item-" + std::to_string(i);
        std::string inner = "   " + label + std::string(9 - label.size(), ' ') + "number " + std::to_string(i);
        // The width is 36 less the two borders. Resizing counts bytes, which equals cells only
        // while the text is ASCII, so the border characters are added afterwards.
        inner.resize(34, ' ');
        expected.push_back("┃" + inner + "┃");
    }
    expected.push_back("┃ ▌ item-20  number 20             ┃");
    expected.push_back("┗━━━━━━━━━━━━━━━━━━━━━ ↑↓ 13 more ━┛");
    EXPECT_EQ(draw(p, Rect{0, 0, 36, 20}, unicode_context()), expected);
    p.cursor = 21;
    // Height 16 leaves 13 entry rows, so the list starts at 21 - 12 = 9 and hides 17. The cursor
    // is now on the current value, and its row carries both marks.
    const Lines ascii = draw(p, Rect{0, 0, 36, 16}, ascii_context());
    EXPECT_EQ(ascii[2], "|   item-9   number 9              |");
    EXPECT_EQ(ascii[14], "| > item-21  number 21           * |");  // the current value's mark
    EXPECT_EQ(ascii[15], "+===================== ^v 17 more =+");
    // A short area shows what fits; the cursor's entry stays on the last row.
    const Lines low = draw(p, Rect{0, 0, 36, 6}, unicode_context());
    EXPECT_EQ(low[2], "┃   item-19  number 19             ┃");
    EXPECT_EQ(low[4], "┃ ▌ item-21  number 21           ● ┃");
    EXPECT_EQ(low[5], "┗━━━━━━━━━━━━━━━━━━━━━ ↑↓ 27 more ━┛");
    // The last entry under the cursor: only "up" is hidden.
    p.cursor = 29;
    EXPECT_EQ(draw(p, Rect{0, 0, 36, 6}, unicode_context())[5], "┗━━━━━━━━━━━━━━━━━━━━━━ ↑ 27 more ━┛");
    // A list that fits has no mark, and the box ends under its last entry.
    Picker few = picker_of(numbered(3), {}, false, std::nullopt);
    // Three entries fill rows 2 to 4, the border follows in row 5, and the rest of the area stays
    // blank.
    const Lines short_list = draw(few, Rect{0, 0, 36, 20}, unicode_context());
    EXPECT_EQ(short_list[5], "┗━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┛");
    EXPECT_EQ(short_list[6], std::string(36, ' '));
}

TEST(PickerDrawing, MarksTagsAndMessages) {
    Picker p = picker_of({item("groq", "Whisper on Groq"), dimmed_item("local-vosk", "offline", "coming soon", "why"),
                          dimmed_item("bare", "", "not on PATH", "not on PATH"),
                          item("a-very-long-value-that-is-cut", "described")},
                         "same as dictation", false, std::nullopt);
    // With no current value the unset entry holds the current mark. Moving the cursor off it shows
    // the two marks on separate rows.
    p.cursor = 1;
    const Lines unicode = draw(p, Rect{0, 0, 58, 9}, unicode_context());
    EXPECT_EQ(unicode, (Lines{
        "┏ choose ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓",
        "┃ ›                                                      ┃",
        "┃   unset                        same as dictation     ● ┃",
        "┃ ▌ groq                         Whisper on Groq         ┃",
        "┃   local-vosk                   coming soon · offline   ┃",
        "┃   bare                         not on PATH             ┃",
        "┃   a-very-long-value-that-is-…  described               ┃",
        "┗━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┛",
        "                                                          ",
    }));
    // The ASCII set also replaces the separator between tag and description and the sign for cut
    // text. A tag without a description, as on "bare", gets no separator.
    const Lines ascii = draw(p, Rect{0, 0, 58, 9}, ascii_context());
    EXPECT_EQ(ascii[2], "|   unset                        same as dictation     * |");
    EXPECT_EQ(ascii[3], "| > groq                         Whisper on Groq         |");
    EXPECT_EQ(ascii[4], "|   local-vosk                   coming soon | offline   |");
    EXPECT_EQ(ascii[6], "|   a-very-long-value-that-is-~  described               |");

    // Styles: the cursor's label in bold accent, a dimmed one faint, the mark in accent.
    Buffer b(Rect{0, 0, 58, 9});
    draw_picker(p, b, b.area(), unicode_context());
    // Cells are addressed by column, then row. Column 2 holds the cursor mark, 4 the first letter
    // of the label, 35 lies inside the description, which starts at 33, and 55 holds the current
    // mark. Row 2 is the first entry.
    EXPECT_EQ(b.at(4, 3).fg, ansi_theme().accent.fg);
    EXPECT_TRUE(tuikit::has(b.at(4, 3).modifiers, Modifier::Bold));
    EXPECT_FALSE(tuikit::has(b.at(4, 2).modifiers, Modifier::Bold));
    EXPECT_EQ(b.at(4, 4).fg, ansi_theme().faint.fg);
    EXPECT_EQ(b.at(35, 4).fg, ansi_theme().faint.fg);
    EXPECT_TRUE(tuikit::has(b.at(35, 2).modifiers, Modifier::Dim));
    EXPECT_EQ(b.at(2, 3).fg, ansi_theme().accent.fg);
    EXPECT_EQ(b.at(55, 2).fg, ansi_theme().accent.fg);

    // With no entries, a single message takes the place of the list, cut to the width of the box.
    // A typed entry counts as an entry, so it replaces the message and gets the cursor mark.
    const struct {
        const char* name;
        OptionList list;
        std::u32string query;
        std::string message_row;
    } messages[] = {
        {"loading", OptionList{.state = ListState::Loading}, U"", "┃   looking...             ┃"},
        {"failed", OptionList{.state = ListState::Failed, .error = "no input devices found: is the sound server running?"},
         U"", "┃   ! no input devices fo… ┃"},
        {"nothing matches", OptionList{.items = {item("a")}}, U"zz", "┃   nothing matches        ┃"},
        {"typed values", OptionList{.typed_allowed = true}, U"", "┃   nothing listed: type … ┃"},
        {"a typed entry, no message", OptionList{.typed_allowed = true}, U"mine", "┃ ▌ use \"mine\"             ┃"},
    };
    for (const auto& m : messages) {
        Picker picker = picker_from_options("device", m.list, std::string("x"), false);
        type(picker, m.query);
        const Lines lines = draw(picker, Rect{0, 0, 28, 10}, unicode_context());
        EXPECT_EQ(lines[2], m.message_row) << m.name;
        EXPECT_EQ(lines[3], "┗━━━━━━━━━━━━━━━━━━━━━━━━━━┛") << m.name;
    }
    Buffer failed(Rect{0, 0, 28, 4});
    // Picks the failed list by its place in the table above, so a row added before it would change
    // what is drawn here. Column 4 of row 2 is the first cell of the message.
    draw_picker(picker_from_options("device", messages[1].list, {}, false), failed, failed.area(), unicode_context());
    EXPECT_EQ(failed.at(4, 2).fg, ansi_theme().warning.fg);
}

}  // namespace
}  // namespace parlox::cli::tui
