/*
 * Pins down how text, styles and fills land in a grid of cells, and what the widgets and a draw
 * memo leave there. Many tests draw into a small buffer and compare lines() with the whole
 * expected row, trailing blanks included, then check returned columns or single cells. The fill,
 * ASCII run and memo tests draw the same thing in two ways and require equal cells and equal
 * touched values. Buffers are made afresh for each case, but the memo is shared by all of its
 * cases, so their order matters.
 */
#include <gtest/gtest.h>

#include "tuikit/buffer.hpp"
#include "tuikit/widgets.hpp"

namespace tuikit {
namespace {

using Lines = std::vector<std::string>;

Buffer buffer_of(std::uint16_t w, std::uint16_t h) { return Buffer(Rect{0, 0, w, h}); }

TEST(Rect, ArithmeticSaturates) {
    EXPECT_EQ(sat_sub(3, 5), 0);
    EXPECT_EQ(sat_add(65530, 10), 65535);
    // 65530 + 100 does not fit in 16 bits, so the right edge stops at 65535 instead of wrapping
    // round to a small column.
    const Rect big{65530, 65530, 100, 100};
    EXPECT_EQ(big.right(), 65535);
    // A margin of 2 on each side needs 4 columns and there are 3: the size stops at 0 while the
    // corner still moves in by 2.
    EXPECT_EQ((Rect{0, 0, 3, 1}.inner(2)), (Rect{2, 2, 0, 0}));
    EXPECT_EQ((Rect{1, 1, 10, 5}.inner(1)), (Rect{2, 2, 8, 3}));
    EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE((Rect{0, 0, 4, 4}.intersection(Rect{6, 6, 2, 2})).empty());
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverCrossTheEdge) {
    // Here width is the buffer's, max is the budget in columns (0xFFFF is more than any row here
    // has) and end is the column set_string returns. A wide character that does not fit leaves its
    // column blank, yet end is the limit itself: "a中" from column 1 with a budget of 2 draws only
    // the letter and returns 3. In the 23-byte case the letter takes 1 byte and eleven marks take
    // 22, so the twelfth mark no longer fits.
    const struct {
        const char* name;
        std::uint16_t width;
        std::uint16_t x;
        std::string text;
        std::uint16_t max;
        std::string row;
        std::uint16_t end;
    } cases[] = {
        {"fits", 6, 0, "中文", 0xFFFF, "中文  ", 4},
        {"crosses the right edge", 5, 0, "中文中", 0xFFFF, "中文 ", 5},
        {"crosses the budget", 8, 1, "a中", 2, " a      ", 3},
        {"budget ends inside", 8, 0, "ab中", 3, "ab      ", 3},
        {"combining marks join their letter", 4, 0, "e\u0301x", 0xFFFF, "e\u0301x  ", 2},
        {"a mark with no letter before it is dropped", 4, 0, "\u0301x", 0xFFFF, "x   ", 1},
        {"zero-width space joins the cell before", 4, 0, "a\u200Bb", 0xFFFF, "a\u200Bb  ", 2},
        {"marks past a cell's own bytes stay whole", 4, 0, "e\u0301\u0302\u0323x", 0xFFFF, "e\u0301\u0302\u0323x  ", 2},
        {"a wide character with marks", 4, 0, "\u4e2d\u0301\u0323a", 0xFFFF, "\u4e2d\u0301\u0323a ", 3},
        {"marks past 23 bytes are dropped", 4, 0, "e" + [] {
             std::string m;
             for (int i = 0; i < 12; ++i) m += "\u0301";
             return m;
         }(), 0xFFFF, "e" + [] {
             std::string m;
             for (int i = 0; i < 11; ++i) m += "\u0301";
             return m;
         }() + "   ", 1},
    };
    for (const auto& c : cases) {
        Buffer b = buffer_of(c.width, 1);
        const std::uint16_t end = b.set_string(c.x, 0, c.text, {}, c.max);
        EXPECT_EQ(b.lines(), Lines{c.row}) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

// The row starts as 中 in columns 0-1, 文 in 2-3 and a blank in 4. Writing 日 at column 1 covers 1-2
// and so cuts both pairs: columns 0 and 3 must turn blank, or half a character would be left
// behind.
TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    const struct {
        const char* name;
        std::uint16_t x;
        std::string text;
        std::string row;
    } cases[] = {
        {"left half", 0, "a", "a 文 "},
        {"right half", 1, "b", " b文 "},
        {"wide over the next pair's left half", 1, "日", " 日  "},
        {"wide over its own pair", 0, "日", "日文 "},
    };
    for (const auto& c : cases) {
        Buffer b = buffer_of(5, 1);
        b.set_string(0, 0, "中文", {});
        b.set_string(c.x, 0, c.text, {});
        EXPECT_EQ(b.lines(), Lines{c.row}) << c.name;
        // Every wide character is still followed by its continuation.
        for (std::uint16_t x = 0; x < 5; ++x) {
            // Checked from both sides, since either kind of orphan can occur: a wide cell without
            // its second half, or a second half without the wide cell before it.
            if (b.at(x, 0).width() == 2) {
                EXPECT_TRUE(x + 1 < 5 && b.at(x + 1, 0).is_continuation()) << c.name;
            }
            if (b.at(x, 0).is_continuation()) {
                EXPECT_TRUE(x > 0 && b.at(x - 1, 0).width() == 2) << c.name;
            }
        }
    }
}

// Each control character or invalid byte becomes one U+FFFD, one column wide, so the rest of the
// text keeps its place. The case with a NUL gives its length, because building the string from the
// literal alone would stop at the first byte.
TEST(Buffer, ControlsAndStrayBytesNeverReachACell) {
    const std::string fffd = "\uFFFD";
    const struct {
        std::string text;
        std::string row;
    } cases[] = {
        {"\x1b]0;x\x07", fffd + "]0;x" + fffd + "   "},
        {"a\tb\n", "a" + fffd + "b" + fffd + "     "},
        {"\x7f\u0085\u009b", fffd + fffd + fffd + "      "},
        {"\xFF\xC3", fffd + fffd + "       "},
        {std::string("\0z", 2), fffd + "z       "},
    };
    for (const auto& c : cases) {
        Buffer b = buffer_of(9, 1);
        b.set_string(0, 0, c.text, {});
        EXPECT_EQ(b.lines(), Lines{c.row});
        // The filter for printed text is the same one.
        std::string printed = c.row;
        while (printed.ends_with(' ') && !c.text.ends_with(' ')) printed.pop_back();
        // sanitize returns text without padding, so the blanks that fill the 9-column row are
        // stripped from the expectation first.
        EXPECT_EQ(sanitize(c.text), printed);
    }
    EXPECT_EQ(sanitize("plain é 中"), "plain é 中");
}

TEST(Buffer, StylesArePatchesOverTheCell) {
    Buffer b = buffer_of(3, 1);
    b.set_string(0, 0, "abc", Style{}.with_fg(Color::named(Named::Red)).add_modifier(Modifier::Bold));
    // The patch sets a background and takes Bold off. It names no foreground, so the red drawn
    // before must still be there.
    b.set_style(Rect{1, 0, 1, 1}, Style{}.with_bg(Color::named(Named::Blue)).remove_modifier(Modifier::Bold));
    EXPECT_EQ(b.at(0, 0).fg, Color::named(Named::Red));
    EXPECT_EQ(b.at(0, 0).modifiers, Modifier::Bold);
    EXPECT_EQ(b.at(1, 0).fg, Color::named(Named::Red));
    EXPECT_EQ(b.at(1, 0).bg, Color::named(Named::Blue));
    EXPECT_EQ(b.at(1, 0).modifiers, Modifier::None);
    // A later patch that adds what an earlier one removed wins, and back.
    const Style s = Style{}.remove_modifier(Modifier::Reversed).patch(Style{}.add_modifier(Modifier::Reversed));
    // The modifier has to move from sub to add. Left in both, the outcome would depend on which of
    // the two is applied first.
    EXPECT_EQ(s.add, Modifier::Reversed);
    EXPECT_EQ(s.sub, Modifier::None);
}

TEST(Buffer, LinesAreClippedToTheirWidthWithTheLineStyleUnderTheSpans) {
    Buffer b = buffer_of(8, 1);
    const Line line({Span("abc", Style{}.with_fg(Color::named(Named::Green))), Span("defgh")},
                    Style{}.with_fg(Color::named(Named::Red)).add_modifier(Modifier::Dim));
    // Starting at column 1 with 5 columns, "abc" fits whole and "defgh" is cut to "de", so the end
    // is 1 + 5 = 6.
    EXPECT_EQ(b.set_line(1, 0, line, 5), 6);
    EXPECT_EQ(b.lines(), Lines{" abcde  "});
    EXPECT_EQ(b.at(1, 0).fg, Color::named(Named::Green));
    // Column 4 holds the "d" of the span without a style, so it shows the line's red, while the
    // first span's green wins over it in columns 1 to 3.
    EXPECT_EQ(b.at(4, 0).fg, Color::named(Named::Red));
    EXPECT_EQ(b.at(4, 0).modifiers, Modifier::Dim);
}

TEST(Buffer, BlankCutsWideCharactersAtItsEdges) {
    Buffer b = buffer_of(6, 1);
    b.set_string(0, 0, "中文日", {});
    // Columns 1-2 hold the right half of 中 and the left half of 文. Blanking them must also clear
    // columns 0 and 3, outside the rectangle, while 日 in 4-5 stays.
    b.blank(Rect{1, 0, 2, 1});
    EXPECT_EQ(b.lines(), Lines{"    日"});
    EXPECT_FALSE(b.at(0, 0).is_continuation());
    EXPECT_EQ(b.at(0, 0).width(), 1);
    EXPECT_EQ(b.at(3, 0).width(), 1);
}

constexpr BorderSet rounded{"╭", "╮", "╰", "╯", "│", "│", "─", "─"};

TEST(Buffer, AFillIsASymbolDrawnIntoEachCellInTurn) {
    // Over rows with a wide character cut by the area's left edge and by its
    // right one, and styles laid over what is there; a column (a border's
    // side) on either half of a wide character and at the buffer's edges.
    const std::string symbols[] = {"-", "\u2500", "\u4e2d", "e\u0301", "\x07", "ab", ""};
    // The 5-wide area starts on the right half of 中 in row 1 and ends on the left half of 日 in row
    // 2. The one-column areas hit either half of a pair and both edges of the buffer.
    const Rect areas[] = {{1, 0, 5, 3}, {1, 0, 1, 3}, {2, 0, 1, 3}, {0, 0, 1, 3}, {7, 0, 1, 3}};
    const Style style = Style{}.with_fg(Color::named(Named::Yellow)).add_modifier(Modifier::Bold);
    for (const Rect& area : areas) {
        for (const std::string& symbol : symbols) {
            Buffer filled = buffer_of(8, 3), one_by_one = buffer_of(8, 3);
            for (Buffer* b : {&filled, &one_by_one}) {
                b->set_string(0, 1, "\u4e2d\u6587x", Style{}.with_bg(Color::named(Named::Blue)));
                b->set_string(0, 2, "x\u4e2d\u6587\u65e5", Style{}.with_bg(Color::named(Named::Blue)));
            }
            filled.fill(area, symbol, style);
            // This is the reference result: each cell is written alone with a budget of one
            // column. A symbol that is two columns wide, longer than one character or empty must
            // therefore come out of fill just as it does here.
            for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
                for (std::uint16_t x = area.x; x < area.right(); ++x) one_by_one.set_string(x, y, symbol, style, 1);
            }
            const std::string where = symbol + " from column " + std::to_string(area.x) + ", " +
                                      std::to_string(area.width) + " wide";
            EXPECT_TRUE(filled.cells() == one_by_one.cells()) << where << ":\n" << filled.lines()[1];
            // Equal cells are not enough; the value kept for each row must match as well, or code
            // that relies on it would treat a filled row differently from one written cell by
            // cell.
            for (std::uint16_t y = 0; y < 3; ++y) EXPECT_EQ(filled.touched(y), one_by_one.touched(y)) << where << " row " << y;
        }
    }
}

TEST(Buffer, AnAsciiRunIsItsCharactersDrawnInTurn) {
    // Over a styled row of wide characters, cut at either end of the run and
    // within it, and clipped by the width given or the row's end.
    const struct {
        std::uint16_t x;
        std::string text;
        std::uint16_t max_width;
    } cases[] = {
        {1, "abc", 0xFFFF}, {0, "abc", 0xFFFF}, {2, "ab", 0xFFFF},  {3, "abcdefghij", 0xFFFF},
        {1, "abcdef", 3},   {7, "a", 0xFFFF},   {0, "a", 0xFFFF},
    };
    const Style style = Style{}.with_fg(Color::named(Named::Yellow)).add_modifier(Modifier::Bold);
    for (const auto& c : cases) {
        Buffer run = buffer_of(8, 1), one_by_one = buffer_of(8, 1);
        for (Buffer* b : {&run, &one_by_one}) {
            b->set_string(0, 0, "\u4e2d\u6587\u65e5x", Style{}.with_bg(Color::named(Named::Blue)));
        }
        const std::uint16_t end = run.set_string(c.x, 0, c.text, style, c.max_width);
        // A cell at a time (a fill of one cell draws its one character alone).
        std::uint16_t col = c.x;
        // The loop stops at the end of the text, at the width given or at column 8, whichever
        // comes first, so col ends where set_string should. "abcdefghij" from column 3 stops at 8;
        // "abcdef" from 1 with a width of 3 stops at 4.
        for (std::size_t i = 0; i < c.text.size() && i < c.max_width && col < 8; ++i, ++col) {
            one_by_one.fill(Rect{col, 0, 1, 1}, c.text.substr(i, 1), style);
        }
        EXPECT_EQ(end, col) << c.text << " at " << c.x;
        EXPECT_TRUE(run.cells() == one_by_one.cells()) << c.text << " at " << c.x << ":\n" << run.lines()[0];
        EXPECT_EQ(run.touched(0), one_by_one.touched(0)) << c.text << " at " << c.x;
    }
    // A mark after a run goes on its last character.
    Buffer marked = buffer_of(4, 1);
    // The mark takes no column of its own, so four code points end at column 3.
    EXPECT_EQ(marked.set_string(0, 0, "ab\u0301c", {}), 3);
    EXPECT_EQ(marked.lines(), Lines{"ab\u0301c "});
}

// A memo through changes of its key and of what lies under and beside its
// rectangle: each time the buffer ends as the drawing alone leaves it.
TEST(DrawMemo, LaysWhatTheDrawingWouldLeave) {
    const Style red = Style{}.with_fg(Color::named(Named::Red));
    const struct {
        const char* what;
        std::string key;   // also the text drawn
        // 字 drawn from column 1 covers 1-2, so an area starting at 2 cuts it. Drawing there also
        // changes column 1, outside the area, which is why the key alone cannot decide the result.
        std::string under;  // drawn first from column 1
        Style under_style;
        Rect area;
    } cases[] = {
        {"first", "ab", "", {}, Rect{2, 0, 4, 2}},
        {"again", "ab", "", {}, Rect{2, 0, 4, 2}},
        {"another key", "cd", "", {}, Rect{2, 0, 4, 2}},
        {"a wide character cut by the left edge", "cd", "字", {}, Rect{2, 0, 4, 2}},
        {"in another colour", "cd", "字", red, Rect{2, 0, 4, 2}},
        {"text under it", "cd", "xy", {}, Rect{2, 0, 4, 2}},
        {"another place", "cd", "", {}, Rect{3, 1, 4, 1}},
        {"wide text at the right edge", "漢字", "", {}, Rect{5, 0, 5, 1}},
    };
    // One memo goes through the cases in order, so each is a change from the one before. The
    // second repeats the first exactly, but into a new buffer, so the cells must be laid there
    // again.
    DrawMemo memo;
    const auto state = [](const Buffer& b) {
        std::vector<std::uint64_t> touched;
        for (std::uint16_t y = 0; y < b.area().height; ++y) touched.push_back(b.touched(y));
        return std::pair{b.cells(), touched};
    };
    for (const auto& c : cases) {
        Buffer memoed = buffer_of(10, 2), drawn = buffer_of(10, 2);
        const auto draw = [&](Buffer& b) {
            for (std::uint16_t y = c.area.y; y < c.area.bottom(); ++y) b.set_string(c.area.x, y, c.key, Style{}, c.area.width);
        };
        for (Buffer* b : {&memoed, &drawn}) {
            if (!c.under.empty()) b->set_string(1, c.area.y, c.under, c.under_style);
        }
        // The callback draws into the same buffer the memo is given. The other buffer gets the
        // plain drawing and serves as the reference.
        memo.draw(memoed, c.area, c.key, [&] { draw(memoed); });
        draw(drawn);
        EXPECT_TRUE(state(memoed) == state(drawn)) << c.what << ": " << memoed.lines()[c.area.y] << " / "
                                                   << drawn.lines()[c.area.y];
    }
}

TEST(Widgets, BlockDrawsBordersAndItsTitleFromTheLeft) {
    Buffer b = buffer_of(10, 4);
    Block block;
    block.borders = Borders::All;
    block.border_set = rounded;
    block.title = Line(" Title that is long ");
    // Both side borders leave 8 of 10 columns for the title, so it is cut after " Title t" and the
    // corners survive.
    block.render(b.area(), b);
    EXPECT_EQ(b.lines(), (Lines{"╭ Title t╮", "│        │", "│        │", "╰────────╯"}));
    EXPECT_EQ(block.inner(b.area()), (Rect{1, 1, 8, 2}));

    Buffer tiny = buffer_of(1, 1);
    // All four corners fall on the one cell and the bottom right one is drawn last. No column is
    // left for the title.
    block.render(tiny.area(), tiny);
    EXPECT_EQ(tiny.lines(), Lines{"╯"});  // the corners overlap; nothing is drawn outside
}

TEST(Widgets, ParagraphPlacesEachLineByItsAlignmentAndClips) {
    Buffer b = buffer_of(7, 3);
    Paragraph p;
    // Four lines go into three rows, so the last is dropped. In 7 columns "mid" has 4 to spare and
    // starts at 2, and "right" has 2 to spare and starts at 2.
    p.lines = {Line("left"), Line({Span("mid")}, {}, Alignment::Center), Line({Span("right")}, {}, Alignment::Right),
               Line("never shown")};
    p.render(b.area(), b);
    EXPECT_EQ(b.lines(), (Lines{"left   ", "  mid  ", "  right"}));

    Buffer narrow = buffer_of(3, 1);
    Paragraph q;
    // Text wider than the area gets no offset, so even right-aligned it keeps its beginning and
    // loses its end.
    q.lines = {Line({Span("toolong")}, {}, Alignment::Right)};
    q.render(narrow.area(), narrow);
    EXPECT_EQ(narrow.lines(), Lines{"too"});
}

TEST(Widgets, ClearResetsStylesToo) {
    Buffer b = buffer_of(3, 1);
    b.set_string(0, 0, "abc", Style{}.with_bg(Color::named(Named::Blue)));
    // The rectangle reaches well past the 3x1 buffer and must be clipped to columns 1-2.
    clear(Rect{1, 0, 5, 5}, b);
    EXPECT_EQ(b.lines(), Lines{"a  "});
    // Comparing with a default cell covers colours and modifiers too, which lines() would not
    // show.
    EXPECT_EQ(b.at(1, 0), Cell{});
    EXPECT_EQ(b.at(0, 0).bg, Color::named(Named::Blue));
}

}  // namespace
}  // namespace tuikit
