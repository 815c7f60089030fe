// The hotkey capture: its keys and outcomes, the spec it builds, the clash
// check, and its popup in both glyph sets.
#include <gtest/gtest.h>

#include "draw_context.hpp"

#include "cli/tui/widgets/hotkey.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Buffer;
using tuikit::Modifier;
using tuikit::Rect;
using Lines = std::vector<std::string>;
using K = HotkeyOutcomeKind;
using F = HotkeyField;

// Positions in the table of bindable keys. A is the first and Pause the last, which is what the
// wrapping cases rely on. F17, used as a bare 52 below, is twelve after F5 at 40.
constexpr std::size_t kA = 0, kW = 22, kF5 = 40, kPause = 76;

// The flags stand for Super, Ctrl, Alt and Shift in that order, so {false, true, true, false} is
// Ctrl+Alt. With no key given, the popup starts without a choice, and `previous` is the text
// stored before the capture was opened.
HotkeyCapture capture(std::array<bool, 4> modifiers, std::optional<std::size_t> key, F field = F::Super,
                      std::optional<std::string> previous = {}) {
    HotkeyCapture c;
    c.title = "toggle";
    c.modifiers = modifiers;
    c.key = key;
    c.field = field;
    c.previous = std::move(previous);
    // One binding to clash with and one text that is no hotkey at all. The clash check has to pass
    // over the second without failing.
    c.others = {{"hotkeys.cancel", "Super+Alt+W"}, {"hotkeys.speak", "not a hotkey"}};
    return c;
}

TEST(HotkeyCapture, KeyNamesAndSpecs) {
    EXPECT_EQ(hotkey_key_name(kA), "A");
    EXPECT_EQ(hotkey_key_name(kW), "W");
    EXPECT_EQ(hotkey_key_name(kF5), "F5");
    EXPECT_EQ(hotkey_key_name(kPause), "Pause");
    EXPECT_EQ(hotkey_key_name(60), "Space");
    // One past the last key gives an empty name instead of reading beyond the table.
    EXPECT_EQ(hotkey_key_name(kHotkeyKeyCount), "");
    EXPECT_EQ(hotkey_spec(capture({false, true, true, false}, kF5)), "Ctrl+Alt+F5");
    EXPECT_EQ(hotkey_spec(capture({true, true, true, true}, kA)), "Super+Ctrl+Alt+Shift+A");
    // Building the spec does not judge it: a key without modifiers still gets its text. Only a
    // capture without a key has no spec.
    EXPECT_EQ(hotkey_spec(capture({}, kPause)), "Pause");
    EXPECT_EQ(hotkey_spec(capture({true, false, false, false}, std::nullopt)), std::nullopt);

    // Unlike hotkey_spec, this applies the rules for a usable hotkey. No key is an error, F17 may
    // stand alone, and a plain D (position 3) is turned down with the parser's message.
    EXPECT_EQ(hotkey_capture_result(capture({}, std::nullopt)), std::unexpected(std::string("pick a key")));
    EXPECT_EQ(hotkey_capture_result(capture({}, 52)), "F17");
    const auto refused = hotkey_capture_result(capture({}, 3));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("hotkey must have at least one modifier")) << refused.error();

    // The clash check answers with the name of the setting that already has the combination. Every
    // modifier must agree: Super+Alt+W is taken, while Super+W is free.
    EXPECT_EQ(hotkey_capture_clash(capture({true, false, true, false}, kW)), "hotkeys.cancel");
    EXPECT_EQ(hotkey_capture_clash(capture({true, false, false, false}, kW)), std::nullopt);
    EXPECT_EQ(hotkey_capture_clash(capture({}, std::nullopt)), std::nullopt);
}

TEST(HotkeyCapture, Keys) {
    // Each case gives the popup before the key, then the outcome and the popup after it. An
    // outcome of {} means that the capture simply goes on. Up and Down go round the fields in a
    // ring, with Result above Super; Left and Right go round the key table, where no key at all
    // leads to Pause or A.
    const struct {
        const char* name;
        HotkeyCapture before;
        Key key;
        HotkeyOutcome outcome;
        F field;
        std::array<bool, 4> modifiers;
        std::optional<std::size_t> key_after;
    } cases[] = {
        {"Up on Super goes to the result", capture({}, kA), key::Up, {}, F::Result, {}, kA},
        {"Down on the result goes to Super", capture({}, kA, F::Result), key::Down, {}, F::Super, {}, kA},
        {"Down from Shift to the key", capture({}, kA, F::Shift), key::Down, {}, F::Key, {}, kA},
        {"Right on the key with none picks A", capture({}, std::nullopt, F::Key), key::Right, {}, F::Key, {}, kA},
        {"Left on the key with none picks Pause", capture({}, std::nullopt, F::Key), key::Left, {}, F::Key, {}, kPause},
        {"Right on Pause wraps to A", capture({}, kPause, F::Key), key::Right, {}, F::Key, {}, kA},
        {"Left on A wraps to Pause", capture({}, kA, F::Key), key::Left, {}, F::Key, {}, kPause},
        {"Space on a modifier flips it", capture({}, kA, F::Alt), key::Space, {}, F::Alt, {false, false, true, false}, kA},
        {"Left flips a modifier too", capture({false, true, false, false}, kA, F::Ctrl), key::Left, {}, F::Ctrl, {}, kA},
        {"Space on the key changes nothing", capture({}, kA, F::Key), key::Space, {}, F::Key, {}, kA},
        {"Space on the result changes nothing", capture({}, kA, F::Result), key::Space, {}, F::Result, {}, kA},
        {"Right on the result changes nothing", capture({}, kA, F::Result), key::Right, {}, F::Result, {}, kA},
        {"Enter on the key asks for the list", capture({}, kA, F::Key), key::Enter, {K::PickKey, {}}, F::Key, {}, kA},
        {"Enter with no key", capture({}, std::nullopt, F::Result), key::Enter, {K::Refused, "pick a key"}, F::Result,
         {}, std::nullopt},
        {"Enter stores the spec", capture({true, false, false, false}, kW, F::Result), key::Enter,
         {K::Done, "Super+W"}, F::Result, {true, false, false, false}, kW},
        {"a clash is still stored", capture({true, false, true, false}, kW, F::Super), key::Enter,
         {K::Done, "Super+Alt+W"}, F::Super, {true, false, true, false}, kW},
        {"the same combination keeps the text as written",
         capture({true, false, true, false}, kW, F::Result, "alt+meta+w"), key::Enter, {K::Done, "alt+meta+w"},
         F::Result, {true, false, true, false}, kW},
        {"a changed combination takes the new spec", capture({true, false, false, false}, kW, F::Result, "alt+meta+w"),
         key::Enter, {K::Done, "Super+W"}, F::Result, {true, false, false, false}, kW},
        {"a previous text that does not parse is replaced",
         capture({true, false, false, false}, kW, F::Result, "Super+Nope"), key::Enter, {K::Done, "Super+W"},
         F::Result, {true, false, false, false}, kW},
        {"t with nothing gives the empty text", capture({}, std::nullopt), key::ch(U't'), {K::TypeIt, ""}, F::Super, {},
         std::nullopt},
        {"t with the previous spec", capture({}, std::nullopt, F::Super, "alt+meta+w"), key::ch(U't'),
         {K::TypeIt, "alt+meta+w"}, F::Super, {}, std::nullopt},
        {"t with a key gives the spec", capture({false, true, false, false}, kF5, F::Super, "alt+meta+w"),
         key::ch(U't'), {K::TypeIt, "Ctrl+F5"}, F::Super, {false, true, false, false}, kF5},
        {"x resets", capture({}, kA), key::ResetValue, {K::Reset, {}}, F::Super, {}, kA},
        {"Esc cancels", capture({}, kA), key::Esc, {K::Cancelled, {}}, F::Super, {}, kA},
        {"other keys do nothing", capture({}, kA), key::ch(U'q'), {}, F::Super, {}, kA},
    };
    for (const auto& c : cases) {
        // A copy, since the key handler changes the capture in place and the table is const.
        // Checking the field, the modifiers and the key after each press also shows that refused
        // and ignored keys leave them alone.
        HotkeyCapture h = c.before;
        EXPECT_EQ(hotkey_capture_key(h, c.key), c.outcome) << c.name;
        EXPECT_EQ(h.field, c.field) << c.name;
        EXPECT_EQ(h.modifiers, c.modifiers) << c.name;
        EXPECT_EQ(h.key, c.key_after) << c.name;
    }
    // A plain letter is refused with the parser's own words.
    HotkeyCapture plain = capture({}, 3, F::Result);
    // Compared with the result function's own error below, so the test does not repeat the
    // wording. The popup and the check must not drift apart in what they tell the user.
    const HotkeyOutcome refused = hotkey_capture_key(plain, key::Enter);
    EXPECT_EQ(refused.kind, K::Refused);
    EXPECT_EQ(refused.text, hotkey_capture_result(plain).error());
}

// Draws into a fresh buffer that is exactly the given area. The default of nine rows holds the
// five-row popup with two empty rows above and below; a warning needs a taller area to keep those
// margins.
Lines draw(const HotkeyCapture& c, const DrawContext& ctx, Rect area = Rect{0, 0, 60, 9}) {
    Buffer b(area);
    draw_hotkey_capture(c, b, area, ctx);
    return b.lines();
}

TEST(HotkeyCaptureDrawing, CursorMarkOnEachField) {
    // No key is chosen, so the key line says "none" and the result line shows the same reason that
    // Enter would give. The cursor mark stands before the whole modifiers line, whichever of the
    // four modifiers is selected.
    EXPECT_EQ(draw(capture({true, false, true, false}, std::nullopt, F::Alt), unicode_context()), (Lines{
        "                                                            ",
        "                                                            ",
        "   ┏ toggle ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓   ",
        "   ┃ ▌ modifiers   [x] Super [ ] Ctrl [x] Alt [ ] Shift ┃   ",
        "   ┃   key         none                                 ┃   ",
        "   ┃   result      pick a key                           ┃   ",
        "   ┗━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┛   ",
        "                                                            ",
        "                                                            ",
    }));
    // The same layout in ASCII: only the glyphs change, not the columns. The angle brackets around
    // F5 show that Left and Right change the key, and they are there only while the cursor is on
    // that line.
    EXPECT_EQ(draw(capture({false, true, false, false}, kF5, F::Key), ascii_context()), (Lines{
        "                                                            ",
        "                                                            ",
        "   + toggle ============================================+   ",
        "   |   modifiers   [ ] Super [x] Ctrl [ ] Alt [ ] Shift |   ",
        "   | > key         < F5 >                               |   ",
        "   |   result      Ctrl+F5                              |   ",
        "   +====================================================+   ",
        "                                                            ",
        "                                                            ",
    }));
    // With the cursor moved to the result, the key loses its brackets and the mark moves down one
    // line.
    const Lines on_result = draw(capture({false, true, false, false}, kF5, F::Result), unicode_context());
    EXPECT_EQ(on_result[4], "   ┃   key         F5                                   ┃   ");
    EXPECT_EQ(on_result[5], "   ┃ ▌ result      Ctrl+F5                              ┃   ");

    // The mark alone cannot tell which modifier is selected, so the style has to. "[x] Alt" starts
    // at column 38 and "[x] Super" at 19, which puts column 40 inside the first and 20 inside the
    // second. Both are ticked, but only the one under the cursor is bold.
    Buffer b(Rect{0, 0, 60, 9});
    draw_hotkey_capture(capture({true, false, true, false}, kF5, F::Alt), b, b.area(), unicode_context());
    EXPECT_EQ(b.at(40, 3).fg, ansi_theme().accent.fg);  // "[x] Alt" under the cursor
    EXPECT_TRUE(tuikit::has(b.at(40, 3).modifiers, Modifier::Bold));
    EXPECT_FALSE(tuikit::has(b.at(20, 3).modifiers, Modifier::Bold));  // "[x] Super"
    EXPECT_TRUE(tuikit::has(b.at(7, 3).modifiers, Modifier::Dim));     // the label
    EXPECT_EQ(b.at(19, 5).fg, ansi_theme().accent.fg);                 // the spec
    // The spec has the accent colour even without the cursor, and turns bold only when the cursor
    // is on the result line.
    EXPECT_FALSE(tuikit::has(b.at(19, 5).modifiers, Modifier::Bold));
}

TEST(HotkeyCaptureDrawing, WarningsBelowTheLines) {
    // A clash, in the warning role.
    const HotkeyCapture clash = capture({true, false, true, false}, kW, F::Result);
    const Lines u = draw(clash, unicode_context(), Rect{0, 0, 60, 10});
    EXPECT_EQ(u, (Lines{
        "                                                            ",
        "                                                            ",
        "   ┏ toggle ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓   ",
        "   ┃   modifiers   [x] Super [ ] Ctrl [x] Alt [ ] Shift ┃   ",
        "   ┃   key         W                                    ┃   ",
        "   ┃ ▌ result      Super+Alt+W                          ┃   ",
        "   ┃   ! Super+Alt+W is already hotkeys.cancel          ┃   ",
        "   ┗━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┛   ",
        "                                                            ",
        "                                                            ",
    }));
    Buffer b(Rect{0, 0, 60, 10});
    draw_hotkey_capture(clash, b, b.area(), unicode_context());
    // Column 7 holds the warning glyph and column 9 the first letter of the message; both must
    // have the warning colour.
    EXPECT_EQ(b.at(7, 6).fg, ansi_theme().warning.fg);
    EXPECT_EQ(b.at(9, 6).fg, ansi_theme().warning.fg);
    // The cursor is on the result line here, so the spec is bold as well.
    EXPECT_TRUE(tuikit::has(b.at(19, 5).modifiers, Modifier::Bold));

    // A spec the parser refuses: the spec and its message in the error role,
    // the message wrapped under the warning glyph.
    const HotkeyCapture plain = capture({}, 3);
    // The message takes three lines, which makes the popup eight rows high in an area of twelve.
    // Its later lines start under the first word, not under the glyph.
    const Lines a = draw(plain, ascii_context(), Rect{0, 0, 60, 12});
    EXPECT_EQ(a, (Lines{
        "                                                            ",
        "                                                            ",
        "   + toggle ============================================+   ",
        "   | > modifiers   [ ] Super [ ] Ctrl [ ] Alt [ ] Shift |   ",
        "   |   key         D                                    |   ",
        "   |   result      D                                    |   ",
        "   |   ! hotkey must have at least one modifier and a   |   ",
        "   |     key (e.g. \"Super+D\"); only ScrollLock, Pause   |   ",
        "   |     and F13-F24 can be bound alone, got: D         |   ",
        "   +====================================================+   ",
        "                                                            ",
        "                                                            ",
    }));
    Buffer e(Rect{0, 0, 60, 12});
    // Drawn again with the Unicode glyphs to read the colours; the cells are the same because both
    // glyph sets share one layout.
    draw_hotkey_capture(plain, e, e.area(), unicode_context());
    EXPECT_EQ(e.at(19, 5).fg, ansi_theme().error.fg);  // the spec
    EXPECT_EQ(e.at(7, 6).fg, ansi_theme().error.fg);   // the warning glyph
    EXPECT_EQ(e.at(9, 6).fg, ansi_theme().error.fg);
    // The second line of the wrapped message must keep the error colour too.
    EXPECT_EQ(e.at(9, 7).fg, ansi_theme().error.fg);
    EXPECT_EQ(e.at(5, 6).fg, tuikit::Color{});  // the two spaces before it are not styled
}

}  // namespace
}  // namespace parlox::cli::tui
