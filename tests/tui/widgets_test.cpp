/*
 * Checks the text helpers, the text input, the rows and the popup by drawing them into in-memory
 * buffers and comparing text, colours and modifiers, so no terminal is needed. Pure functions are
 * run through tables of input and expected result; drawing tests build a Buffer, draw into it, and
 * read back whole lines or single cells. The contexts from draw_context.hpp choose between Unicode
 * and ASCII glyphs, and the golden tests run the same content through both. Many expected columns
 * follow from sums of margins, label width and borders, so a change to a widget's layout shifts
 * several tests together.
 */
#include <gtest/gtest.h>

#include "draw_context.hpp"

#include "cli/tui/widgets/dialog.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/row.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Buffer;
using tuikit::Color;
using tuikit::Line;
using tuikit::Modifier;
using tuikit::Rect;
using tuikit::Span;
using tuikit::Style;
using Lines = std::vector<std::string>;

// Text that fits comes back whole; otherwise one column of the budget goes to the ellipsis and the
// rest to whole characters. The count is in columns: "中文字" in 4 leaves 3 for text, 中 takes 2 and 文
// would need 4, so the result is just 3 wide. Combining accents take no column and stay with their
// letter. A budget of 0 gives an empty string, without an ellipsis.
TEST(TruncateToWidth, KeepsOneColumnForTheEllipsis) {
    const struct {
        std::string text;
        std::string_view ellipsis;
        std::size_t budget;
        std::string out;
    } rows[] = {
        {"abcde", "…", 5, "abcde"},
        {"abcde", "…", 4, "abc…"},
        {"abcde", "…", 1, "…"},
        {"abcde", "…", 0, ""},
        {"abcde", "~", 4, "abc~"},
        {"abcde", "~", 1, "~"},
        {"中文字", "…", 4, "中…"},
        {"中文字", "~", 5, "中文~"},
        {"中文字", "…", 6, "中文字"},
        {"e\u0301\u0301xyz", "…", 3, "e\u0301\u0301x…"},
        {"", "…", 0, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(truncate_to_width(r.text, r.ellipsis, r.budget), r.out) << r.text << " in " << r.budget;
    }
}

// Runs of white space, among them newlines, no-break and ideographic spaces, act as one break and
// vanish at the ends. A line may fill the width exactly: "abc def" fits in 7. A longer word starts
// on a line of its own and is cut into pieces, so "ab abcdefgh" at 4 gives "ab", "abcd", "efgh".
// Width 0 puts one word on a line and cuts none.
TEST(WrapText, WordsIntoLines) {
    const struct {
        std::string text;
        std::size_t width;
        Lines lines;
    } rows[] = {
        {"", 10, {}},
        {"   \t ", 10, {}},
        {"abc def ghijk", 7, {"abc def", "ghijk"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"ab abcdefgh", 4, {"ab", "abcd", "efgh"}},
        {"a\nb", 10, {"a b"}},
        {"a b c", 0, {"a", "b", "c"}},
        {"abcdefghij", 0, {"abcdefghij"}},
        {"  lead and   trail  ", 20, {"lead and trail"}},
        {"no\u00A0break\u3000space", 40, {"no break space"}},
        {"中文字中文", 2, {"中文", "字中", "文"}},  // cut by characters: pieces twice as wide
        {"abcdef gh", 4, {"abcd", "ef", "gh"}},
        {"abcdefg hi", 4, {"abcd", "efg", "hi"}},
    };
    for (const auto& r : rows) EXPECT_EQ(wrap_text(r.text, r.width), r.lines) << r.text << " at " << r.width;
}

// Types through text_input_key, so the input is built the way a user would build it. The string is
// widened byte by byte, so the text must be ASCII: a multi-byte character would arrive as several
// keys.
TextInput typed(std::string_view text) {
    TextInput input;
    for (char32_t c : std::u32string(text.begin(), text.end())) text_input_key(input, key::ch(c));
    return input;
}

// After typing, the cursor stands at 3, behind the last letter. Two steps left bring it to 1, and
// Backspace then removes the "a" before it, leaving "bc" with the cursor at 0.
TEST(TextInput, KeysEditAroundTheCursor) {
    TextInput input = typed("abc");
    EXPECT_TRUE(text_input_key(input, key::Left));
    EXPECT_TRUE(text_input_key(input, key::Left));
    EXPECT_EQ(input.cursor, 1u);
    EXPECT_TRUE(text_input_key(input, key::Backspace));
    EXPECT_EQ(text_input_value(input), "bc");
    EXPECT_EQ(input.cursor, 0u);

    const struct {
        const char* name;
        std::string start;
        std::size_t cursor;
        Key key;
        // Tells whether the key belongs to the input, not whether it changed something: Left at
        // the start returns true and leaves everything as it was, while Up and Enter return false
        // so that the caller can act on them.
        bool used;
        std::string value;
        // The cursor counts characters, not bytes or columns: 中 typed after "ab" moves it from 2
        // to 3.
        std::size_t after;
    } rows[] = {
        {"insert in the middle", "ac", 1, key::ch(U'b'), true, "abc", 2},
        {"a wide character", "ab", 2, key::ch(U'中'), true, "ab中", 3},
        {"left at the start", "ab", 0, key::Left, true, "ab", 0},
        {"right at the end", "ab", 2, key::Right, true, "ab", 2},
        {"backspace at the start", "ab", 0, key::Backspace, true, "ab", 0},
        {"delete at the end", "ab", 2, key::DeleteForward, true, "ab", 2},
        {"delete under the cursor", "abc", 1, key::DeleteForward, true, "ac", 1},
        {"home", "abc", 2, key::LineStart, true, "abc", 0},
        {"end", "abc", 1, key::LineEnd, true, "abc", 3},
        {"clear", "abc", 1, key::ClearLine, true, "", 0},
        {"a key of someone else's", "abc", 1, key::Up, false, "abc", 1},
        {"enter is not the input's", "abc", 1, key::Enter, false, "abc", 1},
        {"no key", "abc", 1, key::None, false, "abc", 1},
    };
    for (const auto& r : rows) {
        TextInput in = text_input_with(r.start);
        // Replaces the position at the end of the text that text_input_with starts from.
        in.cursor = r.cursor;
        EXPECT_EQ(text_input_key(in, r.key), r.used) << r.name;
        EXPECT_EQ(text_input_value(in), r.value) << r.name;
        EXPECT_EQ(in.cursor, r.after) << r.name;
    }
}

// Drops the styles of the three drawn parts: the text before the cursor, the character under it,
// and the text after it.
std::vector<std::string> contents(const std::array<Span, 3>& spans) {
    return {spans[0].content, spans[1].content, spans[2].content};
}

// The visible window has to hold the cursor at the start, in the middle and behind the end of a
// text that is wider than the field.
TEST(TextInput, DrawingKeepsTheCursorInView) {
    const DrawContext ctx = unicode_context();
    TextInput empty;
    auto spans = draw_text_input(empty, ctx, 10);
    // With no character under it, the cursor is drawn as a blank, which the reversed style makes
    // visible.
    EXPECT_EQ(contents(spans), (Lines{"", " ", ""}));
    EXPECT_TRUE(tuikit::has(spans[1].style.add, Modifier::Reversed));
    EXPECT_EQ(spans[0].style, ansi_theme().accent);

    TextInput thirty = text_input_with("abcdefghijklmnopqrstuvwxyz0123");
    // The cursor stands behind the 30th character and its blank takes one of the 10 columns, so
    // nine characters remain in front.
    EXPECT_EQ(contents(draw_text_input(thirty, ctx, 10)), (Lines{"vwxyz0123", " ", ""}));
    thirty.cursor = 0;
    EXPECT_EQ(contents(draw_text_input(thirty, ctx, 10)), (Lines{"", "a", "bcdefghij"}));
    thirty.cursor = 12;
    // The window ends at the cursor once the text before it no longer fits: m has index 12, so 10
    // columns start at index 3, which is d.
    EXPECT_EQ(contents(draw_text_input(thirty, ctx, 10)), (Lines{"defghijkl", "m", ""}));
    // Even a width of 0 yields the cursor's character.
    EXPECT_EQ(contents(draw_text_input(thirty, ctx, 0)), (Lines{"", "m", ""}));

    TextInput secret = text_input_with("hunter", true);
    secret.cursor = 5;
    // Five masked characters stand before the cursor and the sixth lies under it. Masking affects
    // the drawing alone; the value read below is still the real text.
    EXPECT_EQ(contents(draw_text_input(secret, ctx, 20)), (Lines{"•••••", "•", ""}));
    EXPECT_EQ(contents(draw_text_input(secret, ascii_context(), 20)), (Lines{"*****", "*", ""}));
    EXPECT_EQ(text_input_value(secret), "hunter");

    // A style that removed reverse video still shows the cursor block.
    Theme odd = ansi_theme();
    // Removing the modifier records it in the style's sub set, so adding it again is not enough:
    // the cursor must also clear it there, which the last check covers.
    odd.accent = odd.accent.remove_modifier(Modifier::Reversed);
    const auto cursor = draw_text_input(empty, DrawContext{odd, unicode_glyphs()}, 5)[1];
    EXPECT_TRUE(tuikit::has(cursor.style.add, Modifier::Reversed));
    EXPECT_FALSE(tuikit::has(cursor.style.sub, Modifier::Reversed));
}

// Draws one row across a buffer of just that size. The row is taken by value, so a test can alter
// and redraw its own; an input it points to is not copied and must outlive the call.
Buffer draw(Row row, std::uint16_t width, std::uint16_t label_width, const DrawContext& ctx) {
    Buffer b(Rect{0, 0, width, 1});
    draw_row(std::move(row), b.area(), b, ctx, label_width);
    return b;
}

// A row is laid out as two columns for the bar and a gap, then the label field, then the value
// with an optional hint at the right. Each block squeezes or styles one of these.
TEST(Rows, EdgeCases) {
    const DrawContext ctx = unicode_context();
    const Theme& t = ansi_theme();
    {
        Buffer b(Rect{0, 0, 10, 1});
        Row row{.value = styled_text("value", Role::Plain), .label = "label", .selected = true, .bar = true};
        // An area of two columns in a buffer of ten: the bar and its gap use it up, and neither
        // label nor value may spill into the columns beyond.
        draw_row(row, Rect{0, 0, 2, 1}, b, ctx, 6);
        EXPECT_EQ(b.lines(), Lines{"▌         "});
    }
    {
        const Buffer b = draw(Row{.value = styled_text("v", Role::Plain), .label = "abcdefghijk"}, 30, 8, ctx);
        // The label is cut to 7 of its 8 columns, which keeps a space between it and the value at
        // column 10.
        EXPECT_EQ(b.lines(), Lines{"  abcdef… v                   "});
        EXPECT_EQ(b.at(2, 0).fg, t.dim.fg.value_or(Color{}));
        EXPECT_TRUE(tuikit::has(b.at(2, 0).modifiers, Modifier::Dim));
    }
    {
        // The label field is wider than the row itself, so no room is left and the value
        // disappears.
        const Buffer b = draw(Row{.value = styled_text("value", Role::Plain), .label = "label"}, 20, 22, ctx);
        EXPECT_EQ(b.lines(), Lines{"  label             "});
    }
    {
        Row row{.value = push_piece(push_piece(styled_text("alpha", Role::Plain), "beta", Role::Success), "gamma",
                                    Role::Plain),
                .label = "k"};
        const Buffer b = draw(std::move(row), 20, 4, ctx);
        // The value has 20 - 2 - 4 = 14 columns and the pieces need 16, so the cut falls in the
        // third piece. The second still has its own colour, from column 12 on.
        EXPECT_EQ(b.lines(), Lines{"  k   alpha beta ga…"});
        EXPECT_EQ(b.at(12, 0).fg, Color::named(tuikit::Named::Green));
    }
    {
        Row row{.value = styled_text("0123456789", Role::Plain), .hint = "hint", .hint_kind = Role::Faint, .label = "k"};
        // The value has 14 columns; a hint takes its width and one more.
        EXPECT_EQ(draw(row, 20, 4, ctx).lines(), Lines{"  k   01234567… hint"});
        row.hint = "twelve chars";
        // The longest hint that still fits: 12 + 1 columns leave a single one, just enough for the
        // ellipsis. One character more would leave none for the value, as the next case shows.
        EXPECT_EQ(draw(row, 20, 4, ctx).lines(), Lines{"  k   … twelve chars"});
        row.hint = "thirteen char";
        EXPECT_EQ(draw(row, 20, 4, ctx).lines(), Lines{"  k   0123456789    "});  // dropped whole, not cut
        row.hint = "hint";
        // Four columns fewer leave 10 for value and hint together, so the value gets 5.
        EXPECT_EQ(draw(row, 16, 4, ctx).lines(), Lines{"  k   0123… hint"});
        // Without a kind the hint is not drawn, though its text is still set, and the value gets
        // back the full 10 columns.
        row.hint_kind.reset();
        EXPECT_EQ(draw(row, 16, 4, ctx).lines(), Lines{"  k   0123456789"});
    }
    {
        Row row{.value = styled_text("auto", Role::Plain), .label = "mode", .selected = true, .choice = true,
                .first_choice = true, .bar = true};
        const Buffer b = draw(row, 20, 6, ctx);
        // The label field ends at column 7, so the arrows stand at 8 and 15 and the value starts
        // at 10.
        EXPECT_EQ(b.lines(), Lines{"▌ mode  ◂ auto ▸    "});
        EXPECT_EQ(b.at(8, 0).fg, Color::named(tuikit::Named::DarkGray));  // nothing further left
        EXPECT_EQ(b.at(15, 0).fg, Color::named(tuikit::Named::Yellow));
        EXPECT_TRUE(tuikit::has(b.at(10, 0).modifiers, Modifier::Bold));
        EXPECT_EQ(b.at(10, 0).fg, Color::named(tuikit::Named::Yellow));  // plain pieces take the accent
        EXPECT_TRUE(tuikit::has(b.at(2, 0).modifiers, Modifier::Bold));
        // The arrows and the bar depend on selection, even with choice and bar still set. The
        // value moves back to column 8, where the left arrow stood.
        row.selected = false;
        EXPECT_EQ(draw(row, 20, 6, ctx).lines(), Lines{"  mode  auto        "});
    }
    {
        TextInput input = text_input_with("typed");
        Row row{.value = styled_text("old", Role::Plain), .hint = "h", .hint_kind = Role::Dim, .label = "key",
                .input = &input, .selected = true, .choice = true};
        const Buffer b = draw(row, 20, 5, ctx);
        // The input takes the place of the value "old" and gets no arrows despite choice. Its text
        // fills columns 7 to 11, which puts the cursor block at 12.
        EXPECT_EQ(b.lines(), Lines{"  key  typed       h"});
        EXPECT_TRUE(tuikit::has(b.at(12, 0).modifiers, Modifier::Reversed));
    }
    {
        Row row{.value = styled_text("rev", Role::Plain), .label = "k", .reversed = true};
        const Buffer b = draw(row, 12, 3, ctx);
        // The value starts at column 5, after the margin of 2 and the label field of 3. Reversing
        // leaves its default foreground alone.
        EXPECT_TRUE(tuikit::has(b.at(5, 0).modifiers, Modifier::Reversed));
        EXPECT_EQ(b.at(5, 0).fg, Color{});
    }
}

// One cache through changes of what a row reads, each draw the same as
// draw_row's on the same buffer: cells, styles and touched chunks.
TEST(Rows, ACachedRowIsWhatDrawingLeaves) {
    // Differs from the usual accent by one modifier, so a cache that fails to notice a changed
    // theme would leave the wrong cells.
    Theme bold = ansi_theme();
    bold.accent = bold.accent.add_modifier(Modifier::Bold);
    const Row plain{.value = styled_text("value", Role::Plain), .label = "label"};
    Row selected = plain;
    // Bar, arrows and accent all come into play, so a change of theme or glyphs shows in this row.
    selected.selected = selected.bar = selected.choice = true;
    Row wide = plain;
    wide.value = styled_text("漢字の値", Role::Plain);
    struct Case {
        const char* what;
        Row row;
        const Theme* theme;
        const GlyphSet* glyphs;
        const char* under;  // drawn first on the line from column 3
        Rect area;
        Style under_style = {};
    };
    // Starts at column 4 so that a wide character set at column 3 straddles the left edge: drawing
    // the row must then also deal with the half outside its area.
    const Rect line{4, 0, 16, 1};
    // The order matters, because one cache lives through the whole list: "again" repeats its
    // predecessor exactly, "back" returns to an earlier row, and the rest change the theme, the
    // glyphs, what lies underneath or the area. In the two edge cases the value needs 8 columns; a
    // width of 15 leaves 7 after the margin of 2 and the label field of 6, and 16 leaves exactly
    // 8.
    const std::vector<Case> cases{
        {"first", plain, &ansi_theme(), &unicode_glyphs(), "", line},
        {"again", plain, &ansi_theme(), &unicode_glyphs(), "", line},
        {"selected", selected, &ansi_theme(), &unicode_glyphs(), "", line},
        {"back", plain, &ansi_theme(), &unicode_glyphs(), "", line},
        {"another accent", selected, &bold, &unicode_glyphs(), "", line},
        {"other glyphs", selected, &bold, &ascii_glyphs(), "", line},
        {"a wide character cut by the left edge", plain, &ansi_theme(), &unicode_glyphs(), "字", line},
        {"in another colour", plain, &ansi_theme(), &unicode_glyphs(), "字", line, Style{}.with_fg(Color::named(tuikit::Named::Red))},
        {"text under it", plain, &ansi_theme(), &unicode_glyphs(), "x", line},
        {"wide text at the right edge", wide, &ansi_theme(), &unicode_glyphs(), "", Rect{4, 0, 15, 1}},
        {"the edge one further", wide, &ansi_theme(), &unicode_glyphs(), "", Rect{4, 0, 16, 1}},
        {"another line", plain, &ansi_theme(), &unicode_glyphs(), "", Rect{4, 1, 16, 1}},
    };
    RowCache cache;
    // Includes the touched marks of each line, so a cached draw that leaves the right cells but
    // marks different chunks still fails.
    const auto drawn = [](const Buffer& b) {
        std::vector<std::uint64_t> touched;
        for (std::uint16_t y = 0; y < b.area().height; ++y) touched.push_back(b.touched(y));
        return std::pair{b.cells(), touched};
    };
    for (const Case& c : cases) {
        // New buffers for each case: the cache cannot lean on cells left by its previous draw.
        Buffer cached(Rect{0, 0, 24, 2}), fresh(Rect{0, 0, 24, 2});
        for (Buffer* b : {&cached, &fresh}) {
            // Goes into both buffers before either draw, so the two start out equal.
            if (*c.under) b->set_string(3, c.area.y, c.under, c.under_style);
        }
        cache.draw(c.row, c.area, cached, DrawContext{*c.theme, *c.glyphs}, 6);
        draw_row(c.row, c.area, fresh, DrawContext{*c.theme, *c.glyphs}, 6);
        EXPECT_TRUE(drawn(cached) == drawn(fresh)) << c.what << ": " << cached.lines()[c.area.y] << " / "
                                                   << fresh.lines()[c.area.y];
    }
}

// The first row fills its 36 columns exactly: 2 for the margin, 12 for the label field, 14 for the
// value with its arrows, and a gap plus 7 for the hint. In the third, 40 letters are cut to the 22
// columns left, ellipsis included. Only text is compared here, not styles.
TEST(Rows, GoldensInBothGlyphSets) {
    const auto rows = [](const DrawContext& ctx) {
        Buffer b(Rect{0, 0, 36, 3});
        draw_row(Row{.value = join_with({{"on", Role::Success}, {"12 ms", Role::Plain}}, ctx.glyphs.separator),
                     .hint = "default",
                     .hint_kind = Role::Faint,
                     .label = "a label that is too long",
                     .selected = true,
                     .choice = true,
                     .bar = true},
                 b.area().row(0), b, ctx, 12);
        draw_row(Row{.value = styled_text("not selected", Role::Dim), .label = "second", .label_plain = true},
                 b.area().row(1), b, ctx, 12);
        draw_row(Row{.value = styled_text(std::string(40, 'x'), Role::Plain), .label = "third"}, b.area().row(2), b,
                 ctx, 12);
        return b.lines();
    };
    EXPECT_EQ(rows(unicode_context()), (Lines{
                                           "▌ a label th… ◂ on · 12 ms ▸ default",
                                           "  second      not selected          ",
                                           "  third       xxxxxxxxxxxxxxxxxxxxx…",
                                       }));
    EXPECT_EQ(rows(ascii_context()), (Lines{
                                         "> a label th~ < on | 12 ms > default",
                                         "  second      not selected          ",
                                         "  third       xxxxxxxxxxxxxxxxxxxxx~",
                                     }));
}

// join_with puts the separator in as a faint piece of its own, with a space on both sides, and
// adds none for an empty list or a single piece. push_piece instead puts one space at the front of
// the new piece, which therefore takes that piece's role.
TEST(StyledText, JoinAndPush) {
    const StyledText joined = join_with({{"a", Role::Plain}, {"b", Role::Accent}, {"c", Role::Error}}, "·");
    const StyledText expected = {{"a", Role::Plain}, {" · ", Role::Faint}, {"b", Role::Accent},
                                 {" · ", Role::Faint}, {"c", Role::Error}};
    EXPECT_EQ(joined, expected);
    EXPECT_TRUE(join_with({}, "·").empty());
    EXPECT_EQ(join_with(styled_text("one", Role::Dim), "·"), styled_text("one", Role::Dim));
    EXPECT_EQ(push_piece(styled_text("a", Role::Plain), "b", Role::Dim),
              (StyledText{{"a", Role::Plain}, {" b", Role::Dim}}));
}

// The letter x is one column wide, so the string lengths are the line widths.
std::vector<Line> lines_of_widths(std::initializer_list<std::size_t> widths) {
    std::vector<Line> lines;
    for (const std::size_t w : widths) lines.emplace_back(std::string(w, 'x'));
    return lines;
}

// The widest line has 20 columns; a space and a border on both sides make the box 24 wide and 5
// high. Centred in 80x24 it starts at (80 - 24) / 2 = 28 and at row 9, and so covers columns 28 to
// 51 and rows 9 to 13.
TEST(Popup, SizedAndCentredForItsLines) {
    const DrawContext ctx = unicode_context();
    Buffer b(Rect{0, 0, 80, 24});
    // The bold blue line and the red background give the popup something to dim outside the box
    // and something to blank out inside it.
    b.set_string(0, 0, std::string(80, '#'), Style{}.with_fg(Color::named(tuikit::Named::Blue)).add_modifier(Modifier::Bold));
    for (std::uint16_t y = 1; y < 24; ++y) b.set_string(0, y, std::string(80, '.'), Style{}.with_bg(Color::named(tuikit::Named::Red)));
    draw_popup(b, b.area(), ctx, "", lines_of_widths({10, 20, 15}));
    const Lines l = b.lines();
    EXPECT_EQ(std::string(l[9], 0, 28), std::string(28, '.'));
    EXPECT_EQ(b.at(28, 9).symbol(), "┏");
    EXPECT_EQ(b.at(51, 9).symbol(), "┓");
    EXPECT_EQ(b.at(28, 13).symbol(), "┗");
    EXPECT_EQ(b.at(52, 9).symbol(), ".");
    EXPECT_EQ(b.at(30, 10).symbol(), "x");
    EXPECT_EQ(b.at(29, 10).symbol(), " ");
    // The second line is the widest: it runs from column 30 to 49, and 50 is the padding before
    // the border.
    EXPECT_EQ(b.at(49, 11).symbol(), "x");
    EXPECT_EQ(b.at(50, 11).symbol(), " ");
    // Under the box nothing of the screen shows: blank cells, no background.
    EXPECT_EQ(b.at(45, 10).bg, Color{});
    // The first line ends at column 39, so this cell lies inside the box but beyond its text.
    EXPECT_EQ(b.at(45, 10).symbol(), " ");
    EXPECT_FALSE(tuikit::has(b.at(45, 10).modifiers, Modifier::Dim));
    // Outside it the screen is dimmed, in the faint role's colour, bold gone.
    EXPECT_EQ(b.at(3, 0).symbol(), "#");
    EXPECT_TRUE(tuikit::has(b.at(3, 0).modifiers, Modifier::Dim));
    EXPECT_FALSE(tuikit::has(b.at(3, 0).modifiers, Modifier::Bold));
    EXPECT_EQ(b.at(3, 0).fg, Color::named(tuikit::Named::DarkGray));
    // Dimming replaces the foreground and leaves the background as it was.
    EXPECT_EQ(b.at(3, 5).bg, Color::named(tuikit::Named::Red));

    EXPECT_EQ(popup_content_width(lines_of_widths({10, 20, 15}), ""), 20);
    // A title counts with a space on both sides, 25 + 2 = 27, and here outweighs the lines. An
    // empty title still counts 2, as the next check shows.
    EXPECT_EQ(popup_content_width(lines_of_widths({10, 20, 15}), std::string(25, 't')), 27);
    EXPECT_EQ(popup_content_width({}, ""), 2);
    EXPECT_EQ(popup_content_width({}, "中文"), 4);  // characters, not columns

    Buffer titled(Rect{0, 0, 80, 24});
    draw_popup(titled, titled.area(), ctx, std::string(25, 't'), lines_of_widths({10, 20, 15}));
    // The title sets the width: 27 + 4 = 31, and (80 - 31) / 2 rounds down to 24. The title's text
    // follows the corner and one space.
    EXPECT_EQ(titled.at(24, 9).symbol(), "┏");
    EXPECT_EQ(titled.at(54, 9).symbol(), "┓");  // 31 wide
    EXPECT_EQ(titled.at(26, 9).symbol(), "t");
}

// Borders and padding leave 12 of the 16 columns. The line is cut there without an ellipsis, and
// its thirteenth character must not run into the padding.
TEST(Popup, ANarrowAreaCutsTheLinesAtTheContentEdge) {
    Buffer b(Rect{0, 0, 16, 5});
    draw_popup(b, b.area(), unicode_context(), "", {Line("a line much wider than the box")});
    EXPECT_EQ(b.lines(), (Lines{
                             "                ",
                             "┏━━━━━━━━━━━━━━┓",
                             "┃ a line much  ┃",
                             "┗━━━━━━━━━━━━━━┛",
                             "                ",
                         }));
}

// The first line's 17 columns set the width, so the box is 21 wide and starts at column 3. The
// centred line has 7 of those 17 columns and gets 5 blanks before it.
TEST(Popup, GoldensInBothGlyphSets) {
    const std::vector<Line> lines = {Line("Save the changes?"), Line({Span("y", Style{}), Span(" yes")}),
                                     Line({Span("centred")}, {}, tuikit::Alignment::Center)};
    Buffer u(Rect{0, 0, 27, 7});
    draw_popup(u, u.area(), unicode_context(), "Quit", lines);
    EXPECT_EQ(u.lines(), (Lines{
                             "                           ",
                             "   ┏ Quit ━━━━━━━━━━━━━┓   ",
                             "   ┃ Save the changes? ┃   ",
                             "   ┃ y yes             ┃   ",
                             "   ┃      centred      ┃   ",
                             "   ┗━━━━━━━━━━━━━━━━━━━┛   ",
                             "                           ",
                         }));
    Buffer a(Rect{0, 0, 27, 7});
    draw_popup(a, a.area(), ascii_context(), "Quit", lines);
    EXPECT_EQ(a.lines(), (Lines{
                             "                           ",
                             "   + Quit =============+   ",
                             "   | Save the changes? |   ",
                             "   | y yes             |   ",
                             "   |      centred      |   ",
                             "   +===================+   ",
                             "                           ",
                         }));
    // The area is too small even for the frame. The content rectangle still starts two columns and
    // one row in from the area's corner, but its width and height stop at 0 instead of wrapping
    // below it.
    const Rect content = draw_popup_box(a, Rect{2, 1, 3, 1}, ascii_context(), "");
    EXPECT_EQ(content, (Rect{4, 2, 0, 0}));
}

}  // namespace
}  // namespace parlox::cli::tui
