/*
 * Checks the exact bytes a renderer writes to turn the frame on screen into the next one. Passing
 * no shown frame stands for a terminal whose content is unknown and gives a full repaint;
 * otherwise the output covers just the difference. The renderer remembers its pen and cursor
 * between calls, so many tests render a first frame to bring it to a known state, then look at the
 * second. The last tests cover control bytes in text, long symbols and the amount of output.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "tuikit/renderer.hpp"

namespace tuikit {
namespace {

std::string render(Renderer& r, const Buffer* shown, const Buffer& next) {
    std::string out;
    r.render(shown, next, out);
    return out;
}

TEST(Renderer, TheFirstFrameClearsAndPaintsWhatIsNotBlank) {
    Buffer b(Rect{0, 0, 4, 2});
    b.set_string(1, 1, "ab", {});
    Renderer r;
    // Attributes are reset before the clear, and the blank cells are then left to it. Cell (1, 1)
    // is addressed as 2;2 because terminals count from 1.
    EXPECT_EQ(render(r, nullptr, b), "\x1b[0m\x1b[H\x1b[2J\x1b[2;2Hab");
}

TEST(Renderer, SgrChangesAreTheShortestFromThePen) {
    const Style bold = Style{}.add_modifier(Modifier::Bold);
    const Style dim = Style{}.add_modifier(Modifier::Dim);
    const Style red = Style{}.with_fg(Color::named(Named::Red));
    // Code 22 turns off both bold and dim, so going from bold and dim to dim must set dim again
    // with 2. A full reset is chosen where it is shorter: with no colour to keep, "0;2" beats
    // "22;2", but with red it would need "0;2;31".
    const struct {
        const char* name;
        Style from;
        Style to;
        std::string sgr;
    } cases[] = {
        {"nothing changes", red, red, ""},
        {"a colour", {}, red, "\x1b[31m"},
        {"back to the default colour", red.patch(bold), bold, "\x1b[39m"},
        {"nothing left is a reset", red, {}, "\x1b[0m"},
        {"a light colour", {}, Style{}.with_fg(Color::named(Named::LightRed)), "\x1b[91m"},
        {"a background", {}, Style{}.with_bg(Color::named(Named::Blue)), "\x1b[44m"},
        {"a light background", {}, Style{}.with_bg(Color::named(Named::White)), "\x1b[107m"},
        {"rgb", {}, Style{}.with_fg(Color::rgb(1, 22, 255)), "\x1b[38;2;1;22;255m"},
        {"rgb background", {}, Style{}.with_bg(Color::rgb(0, 0, 0)), "\x1b[48;2;0;0;0m"},
        {"bold to dim shares one off", bold.patch(red), dim.patch(red), "\x1b[22;2m"},
        {"bold and dim to dim", bold.patch(dim).patch(red), dim.patch(red), "\x1b[22;2m"},
        {"bold to dim, nothing else", bold, dim, "\x1b[0;2m"},
        {"dim to bold and dim", dim, bold.patch(dim), "\x1b[1m"},
        {"reversed off", red.add_modifier(Modifier::Reversed), red, "\x1b[27m"},
        {"everything off is a reset", bold.patch(dim).add_modifier(Modifier::Reversed).with_fg(Color::named(Named::Red)).with_bg(Color::named(Named::Blue)), {}, "\x1b[0m"},
        {"reset, then what is kept", bold.patch(dim).add_modifier(Modifier::Reversed).with_bg(Color::rgb(9, 9, 9)), red, "\x1b[0;31m"},
    };
    for (const auto& c : cases) {
        Buffer first(Rect{0, 0, 3, 1});
        first.set_string(0, 0, "a", c.from);
        Buffer second = first;
        second.set_string(1, 0, "b", c.to);
        Renderer r;
        render(r, nullptr, first);
        // The first frame leaves the cursor right after the "a", just where "b" goes. No move is
        // needed, so all that precedes the letter is the change of style.
        EXPECT_EQ(render(r, &first, second), c.sgr + "b") << c.name;
    }
}

TEST(Renderer, CursorMovesAreTheShortest) {
    // The cursor starts one column after the first letter: from 3 to 9 it stands at 4 and moves 5.
    // Absolute moves count from 1, so column 6 in row 3 is 4;7. After a letter in the last column
    // a terminal may be holding back its wrap, so the expected move there is absolute and not a
    // line feed.
    const struct {
        const char* name;
        std::uint16_t x1, y1, x2, y2;
        std::string move;
    } cases[] = {
        {"right after the last cell", 3, 1, 4, 1, ""},
        {"forward by one", 3, 1, 5, 1, "\x1b[C"},
        {"forward by five", 3, 1, 9, 1, "\x1b[5C"},
        {"back", 8, 1, 6, 1, "\x1b[3D"},
        {"to the start of the row", 8, 1, 0, 1, "\r"},
        {"to the start of the next row", 8, 1, 0, 2, "\r\n"},
        {"down in the same column", 3, 1, 4, 3, "\x1b[2B"},
        {"up in the same column", 3, 3, 4, 1, "\x1b[2A"},
        {"anywhere else", 3, 1, 6, 3, "\x1b[4;7H"},
        {"after the right edge", 19, 1, 0, 2, "\x1b[3H"},
    };
    for (const auto& c : cases) {
        Buffer first(Rect{0, 0, 20, 5});
        first.set_string(c.x1, c.y1, "a", {});
        Buffer second = first;
        second.set_string(c.x2, c.y2, "b", {});
        Renderer r;
        render(r, nullptr, first);
        EXPECT_EQ(render(r, &first, second), c.move + "b") << c.name;
    }
}

TEST(Renderer, ASizeChangeOrAForgottenTerminalRepaintsWhole) {
    Buffer small(Rect{0, 0, 3, 1});
    small.set_string(0, 0, "abc", {});
    Buffer big(Rect{0, 0, 4, 1});
    big.set_string(0, 0, "abc", {});
    Renderer r;
    render(r, nullptr, small);
    // Frames of different sizes cannot be compared cell by cell, so the output is that of a first
    // frame.
    EXPECT_EQ(render(r, &small, big), "\x1b[0m\x1b[H\x1b[2Jabc");
    // Forgetting concerns the pen and cursor. The shown frame is still passed in by the caller, so
    // the one changed cell is all that gets written.
    r.forget();
    Buffer changed = big;
    changed.set_string(3, 0, "d", Style{}.add_modifier(Modifier::Bold));
    // The pen and the cursor are unknown: both are set in full.
    EXPECT_EQ(render(r, &big, changed), "\x1b[1;4H\x1b[0;1md");
}

TEST(Renderer, TextFromOutsideNeverPutsItsSequencesOnTheWire) {
    // The literal is split before "1m" because 1 is a hex digit and would be taken into the \x9b
    // escape.
    const std::string title = "rec \x1b]0;x\x07 \x1b[2J end\x9b" "1m";
    Buffer before(Rect{0, 0, 30, 2});
    Buffer after = before;
    after.set_string(0, 0, title, {});
    Renderer r;
    // The first frame holds the renderer's own clear, so its bytes are left out and the search for
    // a clear below looks at the second frame alone.
    render(r, nullptr, before);
    const std::string bytes = render(r, &before, after);
    EXPECT_EQ(bytes.find('\x07'), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b]"), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(bytes.find("\xc2\x9b"), std::string::npos);
    // Every escape left is one of the renderer's own moves.
    for (std::size_t at = bytes.find('\x1b'); at != std::string::npos; at = bytes.find('\x1b', at + 1)) {
        ASSERT_EQ(bytes.compare(at, 2, "\x1b["), 0);
        // Skips the digits and semicolons to reach the final byte, which must be one of the cursor
        // moves. A style change ending in "m" would fail too; none is due, as the text has the
        // default style.
        std::size_t end = at + 2;
        while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) ++end;
        ASSERT_LT(end, bytes.size());
        EXPECT_NE(std::string_view("HCDAB").find(bytes[end]), std::string_view::npos) << bytes.substr(at, end - at + 1);
    }
    // The text itself must still arrive, with its control bytes replaced, so dropping the whole
    // title would not pass.
    EXPECT_NE(bytes.find("\uFFFD]0;x\uFFFD"), std::string::npos);
}

TEST(Renderer, SymbolsTooLongForACellCompareByTheirText) {
    // Drawn into buffers of their own, over other long symbols in between.
    const std::string wide = "\u4e2d\u0301\u0323";
    const std::string marked = "e\u0301\u0302\u0323";
    const std::string other = "o\u0301\u0302\u0323";
    const auto frame = [](const std::string& a, const std::string& b) {
        Buffer buffer(Rect{0, 0, 6, 1});
        buffer.set_string(0, 0, "x" + a + b, {});
        return buffer;
    };
    const Buffer first = frame(wide, marked);
    const Buffer between = frame(other, wide);
    const Buffer same = frame(wide, marked);
    EXPECT_TRUE(first.cells() == same.cells());
    EXPECT_FALSE(first.cells() == between.cells());
    // "x" takes column 0 and the wide symbol 1-2, so the marked letter is in cell 3.
    EXPECT_EQ(first.cells()[1].symbol(), wide);
    EXPECT_EQ(first.cells()[3].symbol(), marked);
    Renderer r;
    render(r, nullptr, first);
    EXPECT_EQ(render(r, &first, same), "");
    // Just cell 3 differs. The cursor stands at column 4 after the frame before, hence one step
    // back and the new symbol.
    EXPECT_EQ(render(r, &same, frame(wide, other)), "\x1b[D" + other);
}

TEST(Renderer, MovingTheCursorRowOfAListWritesLittle) {
    const auto list = [](std::uint16_t selected) {
        Buffer b(Rect{0, 0, 200, 60});
        for (std::uint16_t y = 0; y < 60; ++y) {
            const Style style = y == selected ? Style{}.add_modifier(Modifier::Reversed).add_modifier(Modifier::Bold)
                                              : Style{}.with_fg(Color::named(Named::Gray));
            b.set_string(0, y, std::string(y == selected ? "▌ " : "  ") + "setting " + std::to_string(y) +
                                   std::string(170, '.'), style);
        }
        return b;
    };
    const Buffer a = list(10);
    const Buffer b = list(11);
    Renderer r;
    const std::size_t full = render(r, nullptr, a).size();
    const std::size_t step = render(r, &a, b).size();
    // Moving the selection restyles 2 of 60 rows, about a thirtieth of the full output. The limit
    // of a twentieth leaves some slack for moves and styles but fails if a few more rows are
    // rewritten.
    EXPECT_LE(step * 20, full) << step << " bytes of " << full;
}

}  // namespace
}  // namespace tuikit
