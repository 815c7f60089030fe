/*
 * Checks how environment variables and a terminal's replies become a colour level and background
 * flags, how these and an overlay config become a theme, and how a theme turns roles and colours
 * into styles. Most tests are tables: a row holds inputs and expected results, and its name or
 * value is printed on failure where one is streamed. The glyph tests cover the choice of set by
 * locale and the width of the glyphs. The question tests run on a pseudo-terminal; where a reply
 * is needed, a second thread plays the terminal, because constructing the question blocks while it
 * waits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cli/tui/theme.hpp"
#include "config/types.hpp"
#include "pty_pair.hpp"
#include "tuikit/tty.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Color;
using tuikit::Modifier;
using tuikit::Named;
using tuikit::Rgb;
using tuikit::Style;

// The helpers set one property and leave the rest at the default, so comparing with them also
// proves that nothing else was set. A named colour and an RGB colour are different expectations,
// which is how the rows tell 16-colour output from true colour.
Style fg(Named n) { return Style{}.with_fg(Color::named(n)); }
Style fg(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Style{}.with_fg(Color::rgb(r, g, b)); }
Style with(Modifier m) { return Style{}.add_modifier(m); }

// An empty NO_COLOR counts as unset, while a non-empty one beats COLORTERM. Only the values
// truecolor and 24bit raise the level here; another value, or TERM alone, leaves it at Ansi16.
TEST(ColorLevel, FromTheEnvironment) {
    const struct {
        EnvSnapshot env;
        ColorLevel level;
    } rows[] = {
        {{}, ColorLevel::Ansi16},
        {{{"NO_COLOR", ""}, {"COLORTERM", "truecolor"}}, ColorLevel::TrueColor},
        {{{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}, ColorLevel::None},
        {{{"COLORTERM", "24bit"}}, ColorLevel::TrueColor},
        {{{"COLORTERM", "yes"}}, ColorLevel::Ansi16},
        {{{"COLORTERM", ""}}, ColorLevel::Ansi16},
        {{{"TERM", "xterm-256color"}}, ColorLevel::Ansi16},
    };
    for (const auto& r : rows) EXPECT_EQ(color_level(r.env), r.level);
}

// Only the text after the last semicolon is read, so "default;default;9" gives 9. In these rows 7,
// 9 and 15 are light while 0, 6, 8 and 16 are dark. A leading plus is accepted, but a bare sign,
// letters, an empty value or 256 give no answer rather than dark.
TEST(ColorFgBg, TheLastFieldDecides) {
    const struct {
        std::optional<std::string> value;
        std::optional<bool> light;
    } rows[] = {
        {"15;0", false}, {"0;15", true},          {"0;8", false},          {"0;+7", true},
        {"0;x", std::nullopt}, {std::nullopt, std::nullopt}, {"", std::nullopt}, {"0;256", std::nullopt},
        {"0;+", std::nullopt}, {"0;-", std::nullopt},     {"7", true},             {"default;default;9", true},
        {"0;6", false},   {"0;16", false},
    };
    for (const auto& r : rows) {
        EnvSnapshot env;
        // The variable is left out for the nullopt row, so unset and empty are tested as separate
        // inputs.
        if (r.value) env["COLORFGBG"] = *r.value;
        EXPECT_EQ(colorfgbg_is_light(env), r.light) << r.value.value_or("(unset)");
    }
}

// The tie row pins the order of candidates: if Blue were tried before Black, or a later equal
// distance replaced an earlier one, it would come out as Blue.
TEST(NearestNamed, SquaredDistanceWithTiesToTheEarlier) {
    EXPECT_EQ(nearest_named(255, 0, 0), Named::LightRed);
    EXPECT_EQ(nearest_named(224, 0, 0), Named::Red);
    EXPECT_EQ(nearest_named(127, 127, 127), Named::DarkGray);
    EXPECT_EQ(nearest_named(0, 0, 119), Named::Black);  // as far from Black as from Blue
    EXPECT_EQ(nearest_named(250, 250, 250), Named::White);
}

// Turning over adds 255 - (max + min) to each channel, which mirrors lightness and keeps the hue:
// for (30, 60, 90) that is 255 - 120 = 135, giving (165, 195, 225). Darkening instead scales
// lightness down to 0.42 and keeps the saturation: 209 + 5 = 214, and 214 / 510 is 0.42. Grey 128
// has no saturation, so it is turned over to 127.
TEST(LightBackground, AccentsAreDarkenedOrTurnedOver) {
    EXPECT_EQ(adjust_for_light_background(Rgb{0xf9, 0x73, 0x16}), (Rgb{209, 89, 5}));     // lightness 0.53 → 0.42
    EXPECT_EQ(adjust_for_light_background(Rgb{0xf0, 0xed, 0xf5}), (Rgb{13, 10, 18}));      // near-white → dark grey
    EXPECT_EQ(adjust_for_light_background(Rgb{0x34, 0xd3, 0x99}), (Rgb{38, 176, 126}));
    EXPECT_EQ(adjust_for_light_background(Rgb{20, 40, 120}), (Rgb{20, 40, 120}));          // strong and dark: kept
    EXPECT_EQ(adjust_for_light_background(Rgb{30, 60, 90}), (Rgb{165, 195, 225}));        // dark but pale: turned over
    EXPECT_EQ(adjust_for_light_background(Rgb{128, 128, 128}), (Rgb{127, 127, 127}));
}

config::OverlayConfig overlay(std::string theme, std::optional<std::string> recording = std::nullopt,
                              std::optional<std::string> speaking = std::nullopt) {
    config::OverlayConfig o;
    o.theme = std::move(theme);
    // The colour block stays absent unless a colour is given, so "custom" without colours differs
    // from "custom" with one of the two missing. Both cases have rows below.
    if (recording || speaking) {
        o.colors.emplace();
        o.colors->recording = recording;
        o.colors->speaking = speaking;
    }
    return o;
}

// Compares the six styles only; the caller checks the level and the colored flag, since what they
// should be depends on the loop it runs.
void expect_theme(const Theme& t, Style accent, Style success, Style dim, Style faint, Style warning, Style error,
                  const std::string& name) {
    EXPECT_EQ(t.accent, accent) << name;
    EXPECT_EQ(t.success, success) << name;
    EXPECT_EQ(t.dim, dim) << name;
    EXPECT_EQ(t.faint, faint) << name;
    EXPECT_EQ(t.warning, warning) << name;
    EXPECT_EQ(t.error, error) << name;
}

// The recording colour feeds the accent and the speaking colour feeds success; a missing or
// unreadable one falls back to ember's. In the "known colours" row dim and faint are mixes of
// foreground over background, 62% and 34%: for red, 10 + 190 × 0.62 rounds to 128 and 10 + 190 ×
// 0.34 rounds to 75. Without known colours, dim is the Dim modifier and faint is DarkGray.
TEST(Theme, EveryThemeAtEveryLevel) {
    const Style dim = with(Modifier::Dim);
    const Style gray = fg(Named::DarkGray);
    // Warning and error are the same named colours at both coloured levels and on either
    // background, so they are not columns of the table.
    const Style yellow = fg(Named::Yellow);
    const Style red = fg(Named::Red);
    const struct {
        const char* name;
        config::OverlayConfig overlay;
        ColorLevel level;
        ColorFlags flags;
        Style accent;
        Style success;
        Style dim;
        Style faint;
    } rows[] = {
        {"ember, true colour", overlay("ember"), ColorLevel::TrueColor, 0, fg(0xf9, 0x73, 0x16), fg(0x34, 0xd3, 0x99), dim, gray},
        {"cyan, true colour", overlay("cyan"), ColorLevel::TrueColor, 0, fg(0x22, 0xd3, 0xee), fg(0x4a, 0xde, 0x80), dim, gray},
        {"carbon, true colour, dark", overlay("carbon"), ColorLevel::TrueColor, background_known_flag, fg(0xf0, 0xed, 0xf5), fg(0x2d, 0xd4, 0xbf), dim, gray},
        {"custom, true colour", overlay("custom", "#123456"), ColorLevel::TrueColor, 0, fg(0x12, 0x34, 0x56), fg(0x34, 0xd3, 0x99), dim, gray},
        {"unknown, true colour", overlay("neon"), ColorLevel::TrueColor, 0, fg(0xf9, 0x73, 0x16), fg(0x34, 0xd3, 0x99), dim, gray},
        {"ember on light", overlay("ember"), ColorLevel::TrueColor, light_background_flag, fg(209, 89, 5), fg(38, 176, 126), dim, gray},
        {"carbon on light", overlay("carbon"), ColorLevel::TrueColor, light_background_flag, fg(13, 10, 18), fg(36, 178, 160), dim, gray},
        {"known colours", overlay("ember"), ColorLevel::TrueColor,
         color_flags(false, tuikit::TerminalColors{{200, 200, 200}, {10, 20, 30}, false}), fg(0xf9, 0x73, 0x16),
         fg(0x34, 0xd3, 0x99), fg(128, 132, 135), fg(75, 81, 88)},
        {"ember, 16", overlay("ember"), ColorLevel::Ansi16, 0, yellow, fg(Named::Green), dim, gray},
        {"cyan, 16", overlay("cyan"), ColorLevel::Ansi16, 0, fg(Named::Cyan), fg(Named::Green), dim, gray},
        {"carbon, 16, dark", overlay("carbon"), ColorLevel::Ansi16, background_known_flag, fg(Named::White).add_modifier(Modifier::Bold), fg(Named::Cyan), dim, gray},
        {"carbon, 16, light", overlay("carbon"), ColorLevel::Ansi16, light_background_flag, fg(Named::Black).add_modifier(Modifier::Bold), fg(Named::Cyan), dim, gray},
        {"custom, 16, pure red", overlay("custom", "#ff0000", "#7f7f7f"), ColorLevel::Ansi16, 0, fg(Named::LightRed), fg(Named::DarkGray), dim, gray},
        {"custom, 16, darker red", overlay("custom", "##e00000"), ColorLevel::Ansi16, 0, fg(Named::Red), fg(Named::Green), dim, gray},
        {"custom, 16, unreadable", overlay("custom", "red", "#12"), ColorLevel::Ansi16, 0, yellow, fg(Named::Green), dim, gray},
        {"custom, 16, no colours", overlay("custom"), ColorLevel::Ansi16, 0, yellow, fg(Named::Green), dim, gray},
        {"unknown, 16", overlay("Ember"), ColorLevel::Ansi16, 0, yellow, fg(Named::Green), dim, gray},
        // Light or dark not known: nothing in a colour that white or black
        // would hide; the theme's other colours stay.
        {"carbon, 16, background unknown", overlay("carbon"), ColorLevel::Ansi16, 0, with(Modifier::Bold), fg(Named::Cyan), dim, gray},
        {"carbon, true colour, background unknown", overlay("carbon"), ColorLevel::TrueColor, 0, with(Modifier::Bold), fg(0x2d, 0xd4, 0xbf), dim, gray},
        {"custom, 16, white and black, background unknown", overlay("custom", "#ffffff", "#000000"), ColorLevel::Ansi16, 0, with(Modifier::Bold), with(Modifier::Bold), dim, gray},
        {"custom, 16, white and black, dark", overlay("custom", "#ffffff", "#000000"), ColorLevel::Ansi16, background_known_flag, fg(Named::White), fg(Named::Black), dim, gray},
        {"custom, 16, pale yellow, background unknown", overlay("custom", "#ffff00", "#00ff00"), ColorLevel::Ansi16, 0, with(Modifier::Bold), with(Modifier::Bold), dim, gray},
    };
    for (const auto& r : rows) {
        const Theme t = theme_from_env(r.overlay, r.level, r.flags);
        expect_theme(t, r.accent, r.success, r.dim, r.faint, yellow, red, r.name);
        // Holds even where the accent is only bold, as for carbon on an unknown background: the
        // flag follows the level, not whether a given style ended up with a colour.
        EXPECT_TRUE(t.colored) << r.name;
        EXPECT_EQ(t.level, r.level) << r.name;
    }
    // With colours off, the configured red and the light background must leave no trace. What
    // remains is told apart by modifiers: bold for accent and error, dim for dim and faint, and
    // plain for success and warning.
    for (const char* name : {"ember", "cyan", "carbon", "custom", "neon"}) {
        const Theme t = theme_from_env(overlay(name, "#ff0000"), ColorLevel::None, light_background_flag);
        expect_theme(t, with(Modifier::Bold), Style{}, dim, dim, Style{}, with(Modifier::Bold), name);
        EXPECT_FALSE(t.colored);
    }
}

TEST(Theme, RolesAndColourKinds) {
    const Theme ansi = theme_from_env(overlay("ember"), ColorLevel::Ansi16, 0);
    const Theme full = theme_from_env(overlay("ember"), ColorLevel::TrueColor, 0);
    const Theme none = theme_from_env(overlay("ember"), ColorLevel::None, 0);
    EXPECT_EQ(theme_style(ansi, Role::Plain), Style{});
    EXPECT_EQ(theme_style(ansi, Role::Dim), ansi.dim);
    EXPECT_EQ(theme_style(ansi, Role::Faint), ansi.faint);
    EXPECT_EQ(theme_style(ansi, Role::Accent), ansi.accent);
    EXPECT_EQ(theme_style(ansi, Role::Success), ansi.success);
    EXPECT_EQ(theme_style(ansi, Role::Warning), ansi.warning);
    EXPECT_EQ(theme_style(ansi, Role::Error), ansi.error);
    // A free colour follows the level: reduced to the nearest named one at 16 colours, kept
    // exactly in true colour, and dropped altogether when colours are off.
    EXPECT_EQ(theme_style(ansi, StyleKind::color(127, 127, 127)), fg(Named::DarkGray));
    EXPECT_EQ(theme_style(full, StyleKind::color(127, 127, 127)), fg(127, 127, 127));
    EXPECT_EQ(theme_style(none, StyleKind::color(127, 127, 127)), Style{});
    // The packing puts red, green and blue in the second, third and fourth bytes from the low end,
    // with 07 in the lowest, so (1, 2, 3) becomes 0x03020107. A default StyleKind styles as Plain.
    EXPECT_EQ(StyleKind::color(1, 2, 3).value, 0x03020107u);
    EXPECT_EQ(theme_style(ansi, StyleKind{}), Style{});
    const auto spans = styled_spans(ansi, {"a", "b"}, Role::Accent);
    // Must be fatal, because the next line indexes the second span and would read out of bounds in
    // a shorter vector.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1], tuikit::Span("b", ansi.accent));
}

// A non-empty LC_ALL overrides LANG, and an empty one is passed over. UTF-8 is recognised in
// either letter case and with or without the hyphen; with no locale at all the ASCII set is
// chosen.
TEST(GlyphSet, ChosenFromTheLocale) {
    const struct {
        EnvSnapshot env;
        bool ascii;
    } rows[] = {
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, false},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "C"}}, true},
        {{{"LC_CTYPE", "C.utf8"}}, false},
        {{{"LANG", "de_DE.Utf-8"}}, false},
        {{{"LANG", "C"}}, true},
        {{}, true},
    };
    for (const auto& r : rows) EXPECT_EQ(glyph_set(r.env).ascii, r.ascii);
}

// Layout can count glyphs as columns only if each is one column wide, in both sets, so that
// switching sets moves nothing.
TEST(GlyphSet, EveryGlyphIsOneColumn) {
    for (const GlyphSet* set : {&unicode_glyphs(), &ascii_glyphs()}) {
        const tuikit::BorderSet borders[] = {set->border, set->thick_border};
        std::vector<std::string_view> glyphs = {
            set->selection_bar, set->bar_low,   set->bar_mid,       set->bar_high,       set->dot_on,
            set->dot_off,       set->arrow_left, set->arrow_right,  set->separator,      set->ellipsis,
            set->bullet,        set->warning,   set->chevron,       set->mark,           set->progress_full,
            set->progress_empty, set->block,    set->arrow_up,      set->arrow_down,     set->meter_fill,
            set->meter_dashed,  set->meter_line, set->arrow,
        };
        for (const auto& b : borders) {
            glyphs.insert(glyphs.end(), {b.top_left, b.top_right, b.bottom_left, b.bottom_right, b.left, b.right,
                                         b.top, b.bottom});
        }
        glyphs.insert(glyphs.end(), set->spinner.begin(), set->spinner.end());
        // 23 single glyphs, two borders of 8 parts and 4 spinner frames make 43. The list is
        // written by hand, so a glyph added to GlyphSet has to be added here too, or its width
        // goes unchecked.
        EXPECT_EQ(glyphs.size(), 43u);
        for (const std::string_view g : glyphs) EXPECT_EQ(unitext::display_width(g), 1u) << g;
    }
    EXPECT_EQ(unicode_glyphs().ellipsis, "…");
    EXPECT_EQ(ascii_glyphs().ellipsis, "~");
    EXPECT_EQ(ascii_glyphs().thick_border.top, "=");
    EXPECT_EQ(unicode_glyphs().spinner[3], "⠸");
    EXPECT_EQ(ascii_glyphs().spinner[3], "\\");
}

// Either variable alone is enough to suppress the query. The flags then come from COLORFGBG, where
// 15 means light, and the question is closed from the start.
TEST(ColorQuestion, OverSshNothingIsAsked) {
    const testing_pty::Pty pty;
    for (const char* variable : {"SSH_TTY", "SSH_CONNECTION"}) {
        const EnvSnapshot env{{variable, "x"}, {"COLORFGBG", "0;15"}};
        const ColorQuestion question(env, pty.slave, pty.slave, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(question.flags(), light_background_flag | background_known_flag);
        EXPECT_FALSE(question.open());
        // Reading back an empty output proves that no query bytes were written, not merely that
        // the reply was ignored.
        EXPECT_EQ(pty.output(), "") << variable;
    }
}

// Dark and unknown both leave the light bit clear, so a separate known bit has to tell them apart.
// In the last row COLORFGBG says dark and the terminal reports white, and the terminal wins.
TEST(TerminalColorFlags, LightOrDarkIsKnownOnlyWhenSomethingSaidSo) {
    const tuikit::TerminalColors white{{0, 0, 0}, {255, 255, 255}, true};
    const struct {
        const char* name;
        std::optional<bool> colorfgbg;
        std::optional<tuikit::TerminalColors> answer;
        bool known;
        bool light;
    } rows[] = {
        {"nothing said", std::nullopt, std::nullopt, false, false},
        {"COLORFGBG dark", false, std::nullopt, true, false},
        {"COLORFGBG light", true, std::nullopt, true, true},
        {"the terminal's answer over COLORFGBG", false, white, true, true},
    };
    for (const auto& r : rows) {
        const ColorFlags flags = color_flags(r.colorfgbg, r.answer);
        EXPECT_EQ(background_known(flags), r.known) << r.name;
        EXPECT_EQ((flags & light_background_flag) != 0, r.light) << r.name;
    }
}

// The terminal as the interface has it, in raw mode, for the colour question.
struct RawPty {
    // Must stay declared before tty: members are built in order, and tty is constructed from this
    // pty's slave end. Destruction runs the other way, so tty goes first while the pty still
    // exists.
    testing_pty::Pty pty;
    tuikit::TtyBackend tty{pty.slave, pty.slave};
    // Raw mode matters because the replies contain no newline, and a line-buffered terminal would
    // hold them back. The check is non-fatal because gtest's fatal assertions return from the
    // function and cannot be used in a constructor.
    RawPty() { EXPECT_TRUE(tty.init()); }
};

TEST(ColorQuestion, TheTerminalsAnswerFillsTheFlags) {
    RawPty t;
    // The reply has to come from another thread, since the constructor below blocks until it is
    // answered or the deadline passes. The thread waits for the device attributes request, then
    // sends both colours and last the attributes reply.
    std::thread terminal([&] {
        t.pty.read_until("\x1b[c");
        t.pty.type("\x1b]10;rgb:1010/2020/3030\x07\x1b]11;rgb:f0f0/f0f0/f0f0\x07\x1b[?62c");
    });
    // An empty SSH_TTY does not count as SSH.
    const ColorQuestion question(EnvSnapshot{{"SSH_TTY", ""}}, t.pty.slave, t.pty.slave,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
    terminal.join();
    EXPECT_FALSE(question.open());
    const ColorFlags flags = question.flags();
    EXPECT_EQ(flags & light_background_flag, light_background_flag);
    EXPECT_EQ(flags & colors_known_flag, colors_known_flag);
    // The terminal sends 16 bits per channel and the flags keep 8, so 1010/2020/3030 becomes 0x10,
    // 0x20, 0x30.
    EXPECT_EQ(flags_foreground(flags), (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(flags_background(flags), (Rgb{0xf0, 0xf0, 0xf0}));
}

// tmux answers the device attributes itself at once, the colours only when
// it knew them; the terminal it runs in answers through the passthrough
// after that, if at all. The question waits for tmux alone, and what comes
// later, copied from the input, settles it; a key typed with it stays a key.
TEST(ColorQuestion, InATmuxPaneTheOuterTerminalsLaterAnswerSettlesIt) {
    using Clock = std::chrono::steady_clock;
    // COLORFGBG says dark while the forwarded answer is white, so a change to light can only come
    // from the terminal's answer.
    const EnvSnapshot env{{"TMUX", "/tmp/tmux-0/default,1,0"}, {"COLORFGBG", "15;0"}};
    const ColorFlags dark = background_known_flag;
    const struct {
        const char* name;
        std::string tmux;   // tmux's own answers
        std::string outer;  // then the outer terminal's
        std::optional<Rgb> background;
    } cases[] = {
        {"tmux knew the colours", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;rgb:1e1e/1e1e/1e1e\x07\x1b[?1;2c", "",
         Rgb{30, 30, 30}},
        {"forwarded later", "\x1b[?1;2c", "\x1b]10;rgb:0000/0000/0000\x07\x1b]11;rgb:ffff/ffff/ffff\x07\x1b[?64;1c",
         Rgb{255, 255, 255}},
        {"not forwarded", "\x1b[?1;2c", "", std::nullopt},
    };
    for (const auto& c : cases) {
        RawPty t;
        std::thread terminal([&] {
            // Waits for the whole tmux query, so tmux's reply cannot overtake the part meant for
            // the outer terminal.
            t.pty.read_until(tuikit::tmux_color_query_bytes());
            t.pty.type(c.tmux);
        });
        const auto started = Clock::now();
        ColorQuestion question(env, t.pty.slave, t.pty.slave, started + std::chrono::seconds(30));
        // Joined before the fatal assertions further down: one of them returning early would
        // otherwise destroy a running thread, which ends the whole program.
        terminal.join();
        // The deadline is 30 seconds and the limit 10, so a question that also waited for the
        // outer terminal would run to its deadline and fail here.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.name << ": waited past tmux";
        // Both conditions are needed: "not forwarded" also has an empty outer answer but expects
        // no background, and its question must stay open.
        const bool tmux_knew = c.outer.empty() && c.background;
        EXPECT_EQ(question.open(), !tmux_knew) << c.name;
        if (tmux_knew) {
            EXPECT_EQ(flags_background(question.flags()), *c.background) << c.name;
            continue;
        }
        EXPECT_EQ(question.flags(), dark) << c.name << ": COLORFGBG until the answer";
        // With nothing new arrived, a non-final settle returns nothing and leaves the question
        // open, so it can be called again after more input.
        EXPECT_EQ(question.settle(false), std::nullopt) << c.name;

        // Must come before the outer answer is polled, since settle works from the copied bytes
        // and would otherwise find none.
        t.tty.copy_input_to(&question.answers());
        if (!c.outer.empty()) {
            ASSERT_TRUE(t.pty.type(c.outer + "q"));
            std::optional<ColorFlags> settled;
            // The answer may arrive in pieces, so polling and settling repeat until there is a
            // result. Each poll has to have copied something; a silent or failed one ends the test
            // instead of looping for ever.
            while (!settled) {
                const auto polled = t.tty.poll(std::chrono::seconds(10));
                ASSERT_TRUE(polled && polled->copied) << c.name;
                settled = question.settle(false);
            }
            EXPECT_EQ(flags_background(*settled), *c.background) << c.name;
            EXPECT_EQ(*settled & light_background_flag, light_background_flag) << c.name;
            std::optional<tuikit::Event> key = t.tty.next_event();
            // The key may already be queued from the polls above, so next_event is asked first.
            // After that, up to 100 polls of 100 ms bound the wait to about ten seconds.
            for (int tries = 0; !key && tries < 100 && t.tty.poll(std::chrono::milliseconds(100)); ++tries) {
                key = t.tty.next_event();
            }
            ASSERT_TRUE(key) << c.name;
            // This is the first event out, so finding q here shows that the answer's bytes before
            // it were not turned into events.
            EXPECT_EQ(std::get<tuikit::KeyEvent>(*key).ch, U'q') << c.name << ": the answer is no key";
        } else {
            // Passing true ends the question without an answer: it returns the flags held so far
            // and closes it, so bytes that come later no longer matter.
            EXPECT_EQ(question.settle(true), dark) << c.name << ": over, COLORFGBG stays";
        }
        EXPECT_FALSE(question.open()) << c.name;
    }
}

}  // namespace
}  // namespace parlox::cli::tui
