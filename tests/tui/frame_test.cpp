// The shared frame and the microphone screen: box placement, the header's
// level picture and daemon mark, the notes, the footer hints, the size
// message, the configuration screen's panes and overlays, and the meter.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/meter.hpp"
#include "draw_context.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::text_of;
using tuikit::Buffer;
using tuikit::Rect;

// Reduces styled lines to bare text so a test can compare a whole block at once; styles are then
// checked separately through the spans.
std::vector<std::string> texts(const std::vector<tuikit::Line>& lines) {
    std::vector<std::string> out;
    for (const tuikit::Line& line : lines) out.push_back(text_of(line));
    return out;
}

// Drops trailing spaces, because a buffer's lines are padded to its full width. Leading spaces
// stay, so a test still sees where the text starts.
std::string trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

TEST(FrameLayout, TheBoxIsCentredAndAtMostAHundredWide) {
    // The columns left over are split evenly: 120 - 100 = 20, so the box starts at column 10.
    // Vertically the footer row counts too: 34 + 1 = 35 of 40 rows leaves 5, and half of that
    // rounded down puts the box at row 2.
    const FrameLayout wide = frame_layout(Rect{0, 0, 120, 40}, 34);
    EXPECT_EQ(wide.box, (Rect{10, 2, 100, 34}));
    EXPECT_EQ(wide.footer, (Rect{10, 36, 100, 1}));
    // Under the cap, three columns stay free on either side: 80 - 6 = 74. The 40 rows wished for
    // do not fit, so the box gets 23 of the 24.
    const FrameLayout narrow = frame_layout(Rect{0, 0, 80, 24}, 40);
    EXPECT_EQ(narrow.box, (Rect{3, 0, 74, 23})) << "the row under the box stays for the footer";
    EXPECT_EQ(narrow.footer, (Rect{3, 23, 74, 1}));
    // The box of 100 loses five columns to borders and padding, as 74 becomes 69 in the next test,
    // and the notes sit two columns further in: 100 - 5 - 2 = 93.
    EXPECT_EQ(note_width(Rect{0, 0, 120, 40}), 93);
}

TEST(Frame, DrawsTheBoxTheHeaderAndGivesTheBody) {
    const DrawContext context = unicode_context();
    Buffer buffer(Rect{0, 0, 80, 8});
    FrameHeader header;
    header.title = "config";
    header.subtitle = "base";
    header.daemon_mark = DaemonMark::Answering;
    const Rect body = draw_frame(buffer, Rect{3, 0, 74, 8}, context, header);
    // The body starts two columns and three rows into the box. Of the 8 rows, four go to the
    // frame: the top border, the header, the row under it and the bottom border.
    EXPECT_EQ(body, (Rect{5, 3, 69, 4}));
    const auto lines = buffer.lines();
    // The box is 74 columns wide, so 72 line pieces fit between its two corners.
    EXPECT_EQ(trimmed(lines[0]), "   ╭" + [] {
        std::string s;
        for (int i = 0; i < 72; ++i) s += "─";
        return s;
    }() + "╮");
    // The title is aligned to the right: 17 columns on the left, 40 spaces, 17 for the title with
    // subtitle and mark, and 6 for padding, border and margin make 80. The mark therefore lands in
    // column 73, which the next checks rely on.
    EXPECT_EQ(lines[1], "   │ parlox ▁▃▅▃▁" + std::string(40, ' ') + "config · base · ●  │   ");
    EXPECT_EQ(buffer.at(73, 1).symbol(), "●");
    EXPECT_EQ(buffer.at(73, 1).fg, *context.theme.success.fg);

    Buffer plain(Rect{0, 0, 80, 8});
    // Without a subtitle its separator goes too, and the gap grows from 40 to 47 to keep the mark
    // in the same column.
    header.subtitle.reset();
    header.daemon_mark = DaemonMark::Unknown;
    (void)draw_frame(plain, Rect{3, 0, 74, 8}, ascii_context(), header);
    EXPECT_EQ(plain.lines()[1], "   | parlox .:|:." + std::string(47, ' ') + "config | o  |   ");
}

TEST(Frame, TheHeaderBarsFollowTheLevel) {
    const DrawContext context = unicode_context();
    // No level and a level of zero are different cases: the first draws the resting picture, the
    // second flat bars. Levels above 1 are capped, so 3.0 looks like 1.0.
    const std::pair<std::optional<float>, std::string> cases[] = {
        {std::nullopt, "▁▃▅▃▁"}, {0.0f, "▁▁▁▁▁"}, {0.5f, "▁▃▃▃▁"}, {1.0f, "▃▅▅▅▃"}, {3.0f, "▃▅▅▅▃"}};
    for (const auto& [level, bars] : cases) {
        Buffer buffer(Rect{0, 0, 40, 4});
        FrameHeader header;
        header.level = level;
        header.title = "mic";
        (void)draw_frame(buffer, Rect{0, 0, 40, 4}, context, header);
        // The bars and the border take several bytes each in UTF-8, so the prefix is measured with
        // size() in bytes and not in columns.
        EXPECT_EQ(buffer.lines()[1].substr(0, std::string("│ parlox ").size() + bars.size()), "│ parlox " + bars);
        if (level) {
            // Column 9 holds the first bar: the border, a space, the six letters of the name and
            // another space fill columns 0 to 8.
            EXPECT_EQ(buffer.at(9, 1).fg, *context.theme.accent.fg);
        } else {
            EXPECT_TRUE(tuikit::has(buffer.at(9, 1).modifiers, tuikit::Modifier::Dim));
        }
    }
}

// Builds n warnings whose numbers start at 1, so the expected rows can name them.
std::vector<StyledPiece> warnings(std::size_t n) {
    std::vector<StyledPiece> notes;
    for (std::size_t i = 0; i < n; ++i) notes.push_back(warning_notice("note " + std::to_string(i + 1)));
    return notes;
}

TEST(NoteLines, FiveNotesOrMoreShowThreeAndACount) {
    const DrawContext context = unicode_context();
    // A count row in place of the fourth note would save no space, so four notes are shown in
    // full. From five on, three notes and the count take four rows however many there are.
    EXPECT_EQ(texts(note_lines(warnings(4), nullptr, 60, context)),
              (std::vector<std::string>{"! note 1", "! note 2", "! note 3", "! note 4"}));
    const Notice notice = info_notice("saved");
    // The count covers the notes left out, 5 - 3 = 2. The notice is not counted among them and
    // keeps its own row at the end.
    const auto five = note_lines(warnings(5), &notice, 60, context);
    EXPECT_EQ(texts(five), (std::vector<std::string>{"! note 1", "! note 2", "! note 3",
                                                     "! 2 more: e opens config.toml", "saved"}));
    EXPECT_EQ(five[3].spans[0].style, context.theme.warning);
    EXPECT_EQ(five[4].spans[0].style, context.theme.dim);
}

TEST(NoteLines, ALongWarningIsIndentedAndCappedAtThreeRows) {
    const DrawContext context = unicode_context();
    // The first row is exactly 30 columns with its mark. Later rows are indented by two, so they
    // line up with the text behind "! ". In the third row "values" would reach column 33, so the
    // text stops there with the ellipsis.
    const std::vector<StyledPiece> notes{warning_notice(
        "the active profile work sets general.language and audio.device too, so its values stay in use while it "
        "is active")};
    EXPECT_EQ(texts(note_lines(notes, nullptr, 30, context)),
              (std::vector<std::string>{"! the active profile work sets", "  general.language and", "  audio.device too, so its …"}));
    EXPECT_EQ(wrap_indented("one two three", 30, 2, "…"), std::vector<std::string>{"one two three"});
    // A first line that had to cut a word keeps its lines as they are.
    EXPECT_EQ(wrap_indented("abcdefghij kl", 4, 2, "~"), (std::vector<std::string>{"abcd", "efgh", "ij ~"}));
}

TEST(NoteLines, ErrorSaysSoInWordsOnlyWithoutColour) {
    const std::vector<StyledPiece> notes{error_notice("config.toml does not load")};
    EXPECT_EQ(texts(note_lines(notes, nullptr, 60, unicode_context())),
              std::vector<std::string>{"config.toml does not load"});
    // A theme at ColorLevel::None cannot set an error apart by its colour, so the text has to
    // carry the word itself. The theme is built here because unicode_context() stands for the
    // coloured case.
    const Theme plain = theme_from_env(config::OverlayConfig{}, ColorLevel::None, 0);
    const DrawContext no_colour{plain, unicode_glyphs()};
    EXPECT_EQ(texts(note_lines(notes, nullptr, 60, no_colour)),
              std::vector<std::string>{"error: config.toml does not load"});
}

TEST(FrameFooter, HintsGoFromTheEndButOne) {
    const DrawContext context = unicode_context();
    const std::vector<KeyHint> hints = {{"j/k", "move"}, {"enter", "pick"}, {"w", "save"}, {"e", "edit"}, {"?", "help"}};
    // Draws into a buffer one row high and exactly as wide as the footer, so the result shows what
    // was dropped or cut at that width.
    const auto drawn = [&](std::uint16_t width, const std::vector<KeyHint>& shown) {
        Buffer buffer(Rect{0, 0, width, 1});
        draw_frame_footer(buffer, Rect{0, 0, width, 1}, context, shown);
        return trimmed(buffer.lines()[0]);
    };
    const auto footer = [&](std::uint16_t width) { return drawn(width, hints); };
    // The full row takes 50 columns. At 45 "e edit" goes with its separator, which leaves 41; at
    // 20 "w save" and "enter pick" go as well, which leaves 19. The last hint stays because it
    // leads to the others.
    EXPECT_EQ(footer(60), "  j/k move · enter pick · w save · e edit · ? help");
    EXPECT_EQ(footer(45), "  j/k move · enter pick · w save · ? help");
    EXPECT_EQ(footer(20), "  j/k move · ? help");
    EXPECT_EQ(footer(8), "  ? help");
    // Once the last hint is alone nothing more can be dropped, so its text is cut at the edge.
    EXPECT_EQ(footer(5), "  ? h");

    // The way out stays while other hints can go before it.
    const std::vector<KeyHint> reader = {
        {"j/k", "scroll"}, {"d", "delete"}, {"ctrl+d/u", "page"}, {"esc", "back"}, {"?", "help"}};
    const auto with_esc = [&](std::uint16_t width) { return drawn(width, reader); };
    // This row is 59 columns. At 50 the page hint goes first, although "esc back" is the last but
    // one; at 25 "d delete" and "j/k scroll" follow, which leaves 19 columns.
    EXPECT_EQ(with_esc(60), "  j/k scroll · d delete · ctrl+d/u page · esc back · ? help");
    EXPECT_EQ(with_esc(50), "  j/k scroll · d delete · esc back · ? help");
    EXPECT_EQ(with_esc(25), "  esc back · ? help");
    // Here even "esc back · ? help" is too wide, so esc goes too and help remains.
    EXPECT_EQ(with_esc(15), "  ? help");
}

TEST(FrameSizeMessage, BelowSixtyByEighteenOnlyTheMessage) {
    const DrawContext context = unicode_context();
    Buffer buffer(Rect{0, 0, 59, 40});
    draw_too_small(buffer, buffer.area(), context);
    // The message is centred both ways: row 40 / 2 = 20, and its 42 characters in 59 columns leave
    // 17, so it starts at column 8.
    EXPECT_EQ(trimmed(buffer.lines()[20]), "        parlox needs 60x18, this terminal is 59x40");
    EXPECT_TRUE(tuikit::has(buffer.at(8, 20).modifiers, tuikit::Modifier::Dim));
    Buffer tiny(Rect{0, 0, 20, 3});
    draw_too_small(tiny, tiny.area(), context);
    // Too long even for the message itself, the row is cut to 19 characters and an ellipsis, 20
    // columns together.
    EXPECT_EQ(tiny.lines()[1], "parlox needs 60x18,…");
}

TEST(ConfigPanes, SplitFromNinetyColumns) {
    const Rect body{5, 3, 100, 30};
    // The first argument decides on the split, not the width of the body, which is 100 in each
    // case here. The pages take 24 columns and the settings the rest: 5 + 24 = 29 and 100 - 24 =
    // 76.
    const ConfigBodyAreas wide = config_body_areas(90, body, 28, true);
    EXPECT_EQ(wide.pages, (Rect{5, 3, 24, 28}));
    EXPECT_EQ(wide.settings, (Rect{29, 3, 76, 28}));
    // One column less and a single pane gets the full width. The last argument picks which one,
    // and the other is nullopt so that it is not drawn.
    const ConfigBodyAreas rows = config_body_areas(89, body, 28, false);
    EXPECT_EQ(rows.pages, std::nullopt);
    EXPECT_EQ(rows.settings, (Rect{5, 3, 100, 28}));
    const ConfigBodyAreas pages = config_body_areas(89, body, 28, true);
    EXPECT_EQ(pages.pages, (Rect{5, 3, 100, 28}));
    EXPECT_EQ(pages.settings, std::nullopt);
}

// Draws the whole app into a fresh buffer per call, so one test can change the app's state and
// draw again without remains of the previous frame. Pass out when colours or modifiers matter,
// since the returned lines hold text alone.
class ConfigScreenDrawing : public AppTest {
protected:
    std::vector<std::string> draw(App& app, std::uint16_t width, std::uint16_t height, Buffer* out = nullptr) {
        Buffer buffer(Rect{0, 0, width, height});
        draw_app(app, buffer, unicode_context());
        if (out) *out = buffer;
        return buffer.lines();
    }
};

TEST_F(ConfigScreenDrawing, TooSmallTerminalsShowOnlyTheSizeMessage) {
    App app = make_app();
    // One size is a column too narrow and the other a row too short, so either limit is shown to
    // be enough by itself.
    for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{59, 40}, {80, 17}}) {
        const auto lines = draw(app, w, h);
        std::size_t drawn = 0;
        // Counting the rows that are not blank proves that no part of the frame is drawn around
        // the message.
        for (const std::string& line : lines) drawn += trimmed(line).empty() ? 0 : 1;
        EXPECT_EQ(drawn, 1u);
        EXPECT_NE(lines[h / 2].find("parlox needs 60x18, this terminal is " + std::to_string(w) + "x" +
                                    std::to_string(h)),
                  std::string::npos);
    }
    // The smallest size allowed is inclusive: 60x18 itself gets the full screen.
    const auto fits = draw(app, 60, 18);
    EXPECT_NE(fits[1].find("parlox ▁▃▅▃▁"), std::string::npos) << "60x18 draws the screen";
}

TEST_F(ConfigScreenDrawing, TheTitleTheSubtitleAndTheNotes) {
    App app = make_app();
    app.config_notes = {warning_notice("unknown key [general] foo is ignored")};
    app.notice = info_notice("no changes to save");
    const auto lines = draw(app, 100, 40);
    // The same layout as the screen uses, which ties the row numbers below to the box: it covers
    // rows 2 to 35, so the header is row 3 and the last body row is 34.
    const FrameLayout layout = frame_layout(Rect{0, 0, 100, 40}, 34);
    EXPECT_EQ(layout.box, (Rect{3, 2, 94, 34}));
    // No status has been set yet, so the daemon mark is the hollow one.
    EXPECT_NE(lines[3].find("config · ○"), std::string::npos) << lines[3];
    // The notes fill the last rows of the body, two columns in.
    EXPECT_EQ(lines[33].find("   │   ! unknown key [general] foo is ignored"), 0u) << lines[33];
    EXPECT_NE(lines[34].find("no changes to save"), std::string::npos);

    // The daemon's profile does not reach the header: it still says base, since the subtitle names
    // the configuration being edited. The status only fills the mark.
    app.status = daemon_status::Info{ipc::DaemonInfo{.profile = "work"}};
    app.config.location = "Agents: dodiru";
    EXPECT_NE(draw(app, 100, 40)[3].find("config /Agents: dodiru · base · ●"), std::string::npos);
    // With edit_kind set the header leaves out the location, although the field still holds its
    // text.
    app.config.edit_kind = 7;
    EXPECT_NE(draw(app, 100, 40)[3].find("parlox ▁▃▅▃▁"), std::string::npos);
    EXPECT_NE(draw(app, 100, 40)[3].find(" config · base · ●"), std::string::npos);

    // The header follows the screen on top, so the editor is filled in first and its screen pushed
    // after it.
    app.profile_config = profile_editor("work");
    push_screen(app, Screen::ProfileConfig);
    EXPECT_NE(draw(app, 100, 40)[3].find("config · profile work · ●"), std::string::npos);
}

TEST_F(ConfigScreenDrawing, APickerDimsTheBox) {
    App app = make_app();
    OptionList options;
    options.items = {OptionItem{"de", "de", "German"}};
    app.config.picker = picker_from_options("language", options, std::nullopt, false);
    Buffer buffer;
    (void)draw(app, 100, 40, &buffer);
    // The box's border, the header and the empty body all dimmed.
    for (const auto& [x, y] : {std::pair<std::uint16_t, std::uint16_t>{3, 2}, {5, 3}, {60, 20}, {96, 35}}) {
        EXPECT_TRUE(tuikit::has(buffer.at(x, y).modifiers, tuikit::Modifier::Dim)) << x << "," << y;
    }
    EXPECT_FALSE(tuikit::has(buffer.at(1, 20).modifiers, tuikit::Modifier::Dim)) << "outside the box";
    bool picker = false;
    // The option's label must still be found, as the picker is drawn over the dimmed box.
    for (const std::string& line : buffer.lines()) picker = picker || line.find("German") != std::string::npos;
    EXPECT_TRUE(picker);
}

// ---- The level meter and the microphone screen ----

std::string cells(const tuikit::Line& line) { return text_of(line); }

TEST(LevelMeter, FillsFromMinusSixtyToZero) {
    const DrawContext context = ascii_context();
    const float gate = kGateLevelDbfs;
    struct Case {
        float level;
        std::string bar;
        std::string text;
    };
    // A bar of 20 cells covers 60 dB, 3 dB a cell, and the cell a level falls in is lit too. -30
    // is 30 dB up, in cell 10, so cells 0 to 10 are lit; -23.4 reaches cell 12. -60 lights none,
    // while -59.9 lights the first cell even though its label rounds to -60. The gate mark covers
    // cell 3 whether that is lit or not.
    const Case cases[] = {
        {-30.0f, "###:#######---------", "  -30 dBFS"},
        {0.0f, "###:################", "    0 dBFS"},
        {-60.0f, "---:----------------", "  -60 dBFS"},
        {-59.9f, "#--:----------------", "  -60 dBFS"},
        {-120.0f, "---:----------------", "   silence"},
        {-23.4f, "###:#########-------", "  -23 dBFS"},
    };
    for (const Case& c : cases) {
        // Of the 31 columns the label takes ten and a space one, which leaves the 20 cells. A peak
        // of -120 lies below the scale, so no peak mark disturbs the expected bars.
        const tuikit::Line line = draw_level_meter(false, 31, context, c.level, gate, -120.0f);
        EXPECT_EQ(cells(line), c.bar + " " + c.text) << c.level;
        EXPECT_EQ(line.width(), 31u);
    }
    // Four cells cover 15 dB each, so -30 falls in cell 2 and the gate mark moves to cell 0. With
    // the label the line is 15 columns, more than the 8 asked for.
    EXPECT_EQ(cells(draw_level_meter(false, 8, context, -30.0f, gate, -120.0f)), ":##-   -30 dBFS")
        << "a narrow meter keeps four cells and overflows";
}

TEST(LevelMeter, PeakAndGateMarksAndTheirRoles) {
    const DrawContext context = unicode_context();
    const tuikit::Line loud = draw_level_meter(true, 31, context, -10.0f, kGateLevelDbfs, -0.5f);
    // The first spans stand for one cell each, so a span's index is its cell. Peaks of -0.5 and -3
    // both fall in cell 19, 59.5 / 3 and 57 / 3 rounded down; what differs is the role, error
    // close to full scale and accent below that.
    EXPECT_EQ(loud.spans[19], tuikit::Span("┃", context.theme.error));
    EXPECT_EQ(loud.spans[3], tuikit::Span("┊", context.theme.dim));
    EXPECT_EQ(loud.spans[0], tuikit::Span("█", context.theme.accent));
    const tuikit::Line held = draw_level_meter(true, 31, context, -55.0f, kGateLevelDbfs, -3.0f);
    EXPECT_EQ(held.spans[19], tuikit::Span("┃", context.theme.accent));
    EXPECT_EQ(held.spans[0], tuikit::Span("█", context.theme.dim)) << "under the gate, dim";
    // -55 reaches cell 1, so cell 5 is part of the unlit rest of the bar.
    EXPECT_EQ(held.spans[5], tuikit::Span("─", context.theme.faint));
}

class MicDrawing : public ConfigScreenDrawing {};

TEST_F(MicDrawing, TheHeaderMovesOnlyOnceALevelCame) {
    App app = make_app();
    (void)open_mic(app);
    auto lines = draw(app, 100, 40);
    // The header's row is searched for, because the height of the box, and with it its position,
    // depends on what the screen shows.
    std::size_t header = 0;
    while (header < lines.size() && lines[header].find("parlox ") == std::string::npos) ++header;
    // Stops the test here when no header was drawn, since lines[header] would then be out of
    // range.
    ASSERT_LT(header, lines.size());
    EXPECT_NE(lines[header].find("parlox ▁▃▅▃▁"), std::string::npos);
    EXPECT_NE(lines[header].find("mic · ○"), std::string::npos);
    bool hints = false, instruction = false;
    for (const std::string& line : lines) {
        hints = hints || line.find("h/l device · enter pick · w save device · esc back · ? help") != std::string::npos;
        instruction = instruction || line.find("Say a sentence.") != std::string::npos;
    }
    EXPECT_TRUE(hints);
    EXPECT_TRUE(instruction);
    app.meter = MicScreen{};
    // This level is in dBFS, where 0 is full scale, so the header shows its highest picture. In
    // FrameHeader::level a 0 would mean flat bars.
    app.meter->level = 0.0f;
    // The meter's rows make the box taller: its header moves up.
    bool moved = false;
    for (const std::string& line : draw(app, 100, 40)) moved = moved || line.find("parlox ▃▅▅▅▃") != std::string::npos;
    EXPECT_TRUE(moved);
}

TEST_F(MicDrawing, AnOpenPickerTakesTheFooterAndCoversTheBody) {
    App app = make_app();
    (void)open_mic(app);
    OptionList options;
    options.items = {OptionItem{"usb", "usb", "USB microphone"}};
    // The picker belongs to the configuration state, and the microphone screen draws the same one.
    app.config.picker = picker_from_options("device", options, std::nullopt, false);
    const auto lines = draw(app, 100, 40);
    bool hints = false, picker = false;
    for (const std::string& line : lines) {
        // While a picker is open the keys go to it, so the screen's own hints must be gone from
        // the footer.
        hints = hints || line.find("h/l device") != std::string::npos;
        picker = picker || line.find("USB microphone") != std::string::npos;
    }
    EXPECT_FALSE(hints);
    EXPECT_TRUE(picker);
}

}  // namespace
}  // namespace parlox::cli::tui
