/*
 * Lays out and draws what surrounds a screen's content: the centred box with its header line, the
 * notes, the footer of key hints and the pickers or captures on top. A screen wraps its notes
 * first, because their row count sets the box height, then lays out the frame, draws it and fills
 * the body it gets back. draw_config_screen shows the full order, with overlays last so that they
 * cover the rest. Widths are 16-bit cells and mostly use saturating arithmetic, so small areas
 * shrink to nothing instead of wrapping around.
 */
#include "cli/tui/widgets/frame.hpp"

#include <algorithm>
#include <cmath>

#include "cli/tui/app.hpp"
#include "cli/tui/widgets/hotkey.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "tuikit/widgets.hpp"
#include "unitext/utf8.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {

using tuikit::Line;
using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;
using tuikit::Span;

namespace {

// Display columns rather than bytes, held to the 16 bits that buffer positions use.
std::uint16_t cols(std::string_view text) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(unitext::display_width(text), 0xFFFF));
}

std::uint16_t line_width(const Line& line) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(line.width(), 0xFFFF));
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t pos = 0;;) {
        const std::string_view word = unitext::next_word(text, pos);
        if (word.empty()) break;
        words.emplace_back(word);
    }
    return words;
}

// Joins the words from `from` up to but not including `to` with single spaces; an empty range
// gives an empty text.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

std::string separator(const DrawContext& context) { return " " + std::string(context.glyphs.separator) + " "; }

}  // namespace

// Centres a box at most 100 columns wide and keeps one row free for the footer directly under it.
// An area of 120x40 with content 34 high gives a box of 100x34 at column 10, row 2, and the footer
// on row 36.
FrameLayout frame_layout(const Rect& area, std::uint16_t content_height) {
    const std::uint16_t width = std::min<std::uint16_t>(sat_sub(area.width, 6), 100);
    const std::uint16_t left = sat_add(area.x, (area.width - width) / 2);
    const std::uint16_t height = std::min<std::uint16_t>(sat_sub(area.height, 1), content_height);
    const std::uint16_t top = sat_add(area.y, sat_sub(sat_sub(area.height, 1), height) / 2);
    return FrameLayout{Rect{left, top, width, height}, Rect{left, sat_add(top, height), width, 1}};
}

// The columns a note has inside the box: the same width as in frame_layout, less 2 for the border,
// 3 for draw_frame's margins and 2 for the notes' indent. A box of 100 leaves 93. If one of those
// changes, the 7 must follow, or notes wrap at the wrong column.
std::uint16_t note_width(const Rect& area) {
    return sat_sub(std::min<std::uint16_t>(sat_sub(area.width, 6), 100), 7);
}

bool too_small(const Rect& area) { return area.width < kMinWidth || area.height < kMinHeight; }

void draw_too_small(tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (area.empty()) return;
    const std::string text = "parlox needs " + std::to_string(kMinWidth) + "x" + std::to_string(kMinHeight) +
                             ", this terminal is " + std::to_string(area.width) + "x" + std::to_string(area.height);
    // The message itself has to fit a terminal that is too narrow, so it is shortened before it is
    // centred.
    const std::string shown = truncate_to_width(text, context.glyphs.ellipsis, area.width);
    const std::uint16_t w = cols(shown);
    const std::uint16_t x = sat_add(area.x, sat_sub(area.width, w) / 2);
    const std::uint16_t y = sat_add(area.y, area.height / 2);
    buffer.set_string(x, y, shown, context.theme.dim, sat_sub(area.right(), x));
}

namespace {

void draw_box(tuikit::Buffer& buffer, const Rect& area, const Rect& inner, const DrawContext& context,
              const FrameHeader& header) {
    const GlyphSet& glyphs = context.glyphs;
    const Theme& theme = context.theme;
    tuikit::Block block;
    block.borders = tuikit::Borders::All;
    block.border_set = glyphs.border;
    block.border_style = theme.faint;
    block.render(area, buffer);
    // A box with no room inside gets its border and no header line.
    if (inner.empty()) return;

    Line left({Span("parlox ")});
    if (header.level) {
        const double level = std::clamp(static_cast<double>(*header.level), 0.0, 1.0);
        for (const double weight : {0.35, 0.7, 1.0, 0.7, 0.35}) {
            // The weights shape five bars that peak in the middle. Level 0.5 gives 0.525, 1.05 and
            // 1.5, so low, mid, mid, mid, low; level 1.0 gives 3 in the middle, which the bound
            // brings back to the highest bar.
            const int index = std::min(static_cast<int>(level * weight * 3), 2);
            const std::string_view bar = index == 0 ? glyphs.bar_low : index == 1 ? glyphs.bar_mid : glyphs.bar_high;
            left.spans.emplace_back(std::string(bar), theme.accent);
        }
    } else {
        std::string picture;
        for (const std::string_view bar :
             {glyphs.bar_low, glyphs.bar_mid, glyphs.bar_high, glyphs.bar_mid, glyphs.bar_low}) {
            picture += bar;
        }
        left.spans.emplace_back(std::move(picture), theme.dim);
    }
    // Columns between the one left free at the start of the line and the two at its end.
    const std::uint16_t room = sat_sub(inner.width, 3);
    buffer.set_line(sat_add(inner.x, 1), inner.y, left, room);

    Line right({Span(header.title, theme.dim)});
    if (header.subtitle) {
        right.spans.emplace_back(separator(context), theme.faint);
        right.spans.emplace_back(*header.subtitle, theme.dim);
    }
    right.spans.emplace_back(separator(context), theme.faint);
    if (header.daemon_mark == DaemonMark::Answering) {
        right.spans.emplace_back(std::string(glyphs.dot_on), theme.success);
    } else {
        right.spans.emplace_back(std::string(glyphs.dot_off), theme.faint);
    }
    // Right-aligned so that it ends two columns before the inner edge. It is drawn after the left
    // part, so the title covers the level bars where the two meet.
    const std::uint16_t right_width = std::min(line_width(right), room);
    const std::uint16_t right_x = sat_sub(sat_sub(inner.right(), 2), right_width);
    buffer.set_line(right_x, inner.y, right, right_width);

}

}  // namespace

// Draws the box and header through a memo and returns the body inside. The memo compares only
// `inputs` and the area, so whatever draw_box reads must be added to `inputs`; a value left out
// would keep showing its old state.
Rect draw_frame(tuikit::Buffer& buffer, const Rect& area, const DrawContext& context, const FrameHeader& header) {
    tuikit::Block block;
    block.borders = tuikit::Borders::All;
    const Rect inner = block.inner(area);
    // The box and its header line are the same from key to key: laid again
    // from the last frame's unless something they show changed.
    std::string inputs;
    append_theme_bytes(inputs, context.theme);
    const GlyphSet& g = context.glyphs;
    for (const std::string_view glyph : {g.border.top_left, g.border.top_right, g.border.bottom_left,
                                         g.border.bottom_right, g.border.left, g.border.right, g.border.top,
                                         g.border.bottom, g.bar_low, g.bar_mid, g.bar_high, g.dot_on, g.dot_off,
                                         g.separator}) {
        // The terminator keeps neighbouring texts apart: without it "ab" then "c" would give the
        // same bytes as "a" then "bc".
        inputs.append(glyph).push_back('\0');
    }
    if (header.level) {
        inputs.push_back('\1');
        // The level goes in as its raw bytes behind a mark, so a level of 0.0 differs from having
        // no level at all.
        inputs.append(reinterpret_cast<const char*>(&*header.level), sizeof(float));
    } else {
        inputs.push_back('\0');
    }
    inputs.append(header.title).push_back('\0');
    if (header.subtitle) inputs.append(*header.subtitle).push_back('\0');
    inputs.push_back(header.subtitle ? '\1' : '\0');
    inputs.push_back(static_cast<char>(header.daemon_mark));
    // Outlives the call, since it holds the last frame to compare with, and is separate for each
    // thread.
    thread_local tuikit::DrawMemo memo;
    memo.draw(buffer, area, inputs, [&] { draw_box(buffer, area, inner, context, header); });
    if (inner.empty()) return Rect{inner.x, inner.y, 0, 0};
    // Skips a column on the left, two on the right, and the header line with a blank row under it.
    return Rect{sat_add(inner.x, 1), sat_add(inner.y, 2), sat_sub(inner.width, 3), sat_sub(inner.height, 2)};
}

// Wraps a text to at most three lines, with the lines after the first indented. The first line
// keeps the full width, and only the words after it are wrapped again to the narrower one.
std::vector<std::string> wrap_indented(std::string_view text, std::size_t width, std::size_t indent,
                                       std::string_view ellipsis) {
    std::vector<std::string> lines = wrap_text(text, width);
    // An indent as wide as the line would leave no room and make the subtraction below wrap
    // around.
    if (lines.size() > 1 && indent > 0 && indent < width) {
        const std::vector<std::string> words = words_of(text);
        const std::size_t first = words_of(lines.front()).size();
        // Counting words finds where the second line starts only if the first line is made of
        // whole words. When it is not, for example because a long word was cut, the plain wrapping
        // stays, so no text is lost or repeated.
        if (joined(words, 0, first) == lines.front()) {
            std::vector<std::string> rest = wrap_text(joined(words, first, words.size()), width - indent);
            lines.resize(1);
            for (std::string& line : rest) lines.push_back(std::string(indent, ' ') + line);
        }
    }
    if (lines.size() > 3) {
        lines.resize(3);
        // The ellipsis is appended before shortening, so a third line that had room to spare still
        // shows that text was dropped.
        lines[2] = truncate_to_width(lines[2] + " " + std::string(ellipsis), ellipsis, width);
    }
    return lines;
}

// Turns notes into styled lines. `extra` comes last and is not counted as a note, so it is still
// shown when the notes are cut down.
std::vector<Line> note_lines(std::span<const StyledPiece> notes, const StyledPiece* extra, std::size_t width,
                             const DrawContext& context) {
    std::vector<Line> lines;
    const auto add = [&](const StyledPiece& note) {
        std::string text = note.text;
        std::size_t indent = 0;
        if (note.kind.role() == Role::Warning) {
            text = std::string(context.glyphs.warning) + " " + text;
            // The width of the mark plus its space, so wrapped lines start under the text and not
            // under the mark.
            indent = unitext::display_width(context.glyphs.warning) + 1;
        } else if (note.kind.role() == Role::Error && !context.theme.colored) {
            text = "error: " + text;
        }
        const tuikit::Style style = theme_style(context.theme, note.kind);
        for (std::string& line : wrap_indented(text, width, indent, context.glyphs.ellipsis)) {
            lines.push_back(Line({Span(std::move(line), style)}));
        }
    };
    // Five or more notes become three and a count: five read "2 more", seven "4 more". Four are
    // shown in full, since a count line would save no row there.
    const bool crowded = notes.size() >= 5;
    for (const StyledPiece& note : crowded ? notes.first(3) : notes) add(note);
    if (crowded) {
        const std::string more =
            std::string(context.glyphs.warning) + " " + std::to_string(notes.size() - 3) + " more: e opens config.toml";
        lines.push_back(Line({Span(truncate_to_width(more, context.glyphs.ellipsis, width), context.theme.warning)}));
    }
    if (extra) add(*extra);
    return lines;
}

void draw_frame_footer(tuikit::Buffer& buffer, const Rect& area, const DrawContext& context,
                       std::span<const KeyHint> hints) {
    if (area.empty()) return;
    std::vector<KeyHint> kept(hints.begin(), hints.end());
    const std::string sep = separator(context);
    // The two columns of indent drawn before the first hint.
    const std::size_t available = sat_sub(area.width, 2);
    while (kept.size() > 1) {
        std::size_t needed = unitext::display_width(sep) * (kept.size() - 1);
        // Key, label and the space between them; the separators are counted above, one fewer than
        // the hints.
        for (const KeyHint& hint : kept) needed += cols(hint.key) + cols(hint.label) + 1;
        if (needed <= available) break;
        // The last hint stays, and so does the way out (esc) while another
        // hint can go before it.
        auto gone = kept.end() - 2;
        while (gone != kept.begin() && gone->key == "esc") --gone;
        // The walk reached the front and found only esc, so esc goes after all. From the hints a,
        // b, esc, q the order of removal is b, a, esc, and q stays.
        if (gone->key == "esc") gone = kept.end() - 2;
        kept.erase(gone);
    }
    // The spans drawn one after another, as their line would draw them.
    LineCursor line(buffer, area);
    line.put("  ", {});
    std::string label;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) line.put(sep, context.theme.faint);
        line.put(kept[i].key, {});
        label.assign(" ").append(kept[i].label);
        line.put(label, context.theme.dim);
    }
}

// Draws only inside the area but advances the row either way, so a caller can pass every line
// without checking the room left.
void draw_line_at_row(const Rect& area, tuikit::Buffer& buffer, const Line& line, std::uint16_t& row) {
    if (row >= area.y && row < area.bottom()) buffer.set_line(area.x, row, line, area.width);
    row = sat_add(row, 1);
}

// ---- On the App ----

DaemonMark daemon_mark(const App& app) { return daemon_answers(app) ? DaemonMark::Answering : DaemonMark::Unknown; }

std::optional<std::string> profile_subtitle(const App& app) {
    if (app.status) {
        // What the daemon reports outranks the profile list: if it runs without a profile the
        // answer is none, even when the list has an active one. The list counts only without such
        // a report.
        if (const auto* info = std::get_if<daemon_status::Info>(&*app.status)) {
            if (info->info.profile) return "profile " + *info->info.profile;
            return std::nullopt;
        }
    }
    if (app.profiles.list && app.profiles.list->active) return "profile " + *app.profiles.list->active;
    return std::nullopt;
}

namespace {

// The editor whose pickers and capture show over the top screen.
const ConfigScreen* overlay_editor(const App& app) {
    switch (app.top()) {
    case Screen::Config:
    case Screen::Mic: return &app.config;
    case Screen::ProfileConfig: return app.profile_config ? &*app.profile_config : nullptr;
    case Screen::Setup: return app.setup ? &app.setup->editor : nullptr;
    default: return nullptr;
    }
}

// A capture and a picker are tested separately. The picker comes second and dims the whole box
// first, so it ends up on top.
void draw_editor_overlays(const ConfigScreen& editor, tuikit::Buffer& buffer, const Rect& box,
                          const Rect& picker_area, const DrawContext& context) {
    if (const HotkeyCapture* capture = config_open_capture(editor)) draw_hotkey_capture(*capture, buffer, box, context);
    if (const Picker* picker = config_open_picker(editor)) {
        dim_area(buffer, box, context.theme);
        draw_picker(*picker, buffer, picker_area, context);
    }
}

}  // namespace

// Does nothing when the top screen has no editor. draw_config_screen draws its own overlays
// without coming through here.
void draw_overlays(const App& app, tuikit::Buffer& buffer, const Rect& box, const Rect& picker_area,
                   const DrawContext& context) {
    if (const ConfigScreen* editor = overlay_editor(app)) draw_editor_overlays(*editor, buffer, box, picker_area, context);
}

// From 90 terminal columns the pages and settings stand side by side; below that only the focused
// one is present and gets the whole width. At 100 columns the body is 89 wide, split into 24 and
// 65.
ConfigBodyAreas config_body_areas(std::uint16_t terminal_width, const Rect& body, std::uint16_t settings_height,
                                  bool pages_focused) {
    const Rect whole{body.x, body.y, body.width, settings_height};
    if (terminal_width >= 90) {
        const std::uint16_t pages_width = std::min<std::uint16_t>(24, body.width);
        return {Rect{body.x, body.y, pages_width, settings_height},
                Rect{sat_add(body.x, pages_width), body.y, sat_sub(body.width, pages_width), settings_height}};
    }
    if (pages_focused) return {whole, std::nullopt};
    return {std::nullopt, whole};
}

void draw_config_screen(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    // Both conditions are needed: on the profile screen without an editor the base config is
    // drawn, and nothing empty is dereferenced.
    const bool profile = app.top() == Screen::ProfileConfig && app.profile_config;
    const ConfigScreen& editor = profile ? *app.profile_config : app.config;

    std::vector<StyledPiece> notes;
    // A profile's own notes go first, so they are the ones kept when note_lines cuts a long list
    // to three.
    if (profile) notes = app.profile_notes;
    notes.insert(notes.end(), app.config_notes.begin(), app.config_notes.end());
    const std::vector<Line> lines =
        note_lines(notes, app.notice ? &*app.notice : nullptr, note_width(area), context);

    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    const auto note_rows = static_cast<std::uint16_t>(std::min<std::size_t>(lines.size(), 0xFFFF));
    // Extra note rows make the box higher instead of squeezing the settings. With two rows the box
    // is 34 high, with five it is 37, and both leave 27 rows for settings if the terminal has the
    // height.
    const FrameLayout layout = frame_layout(area, sat_add(32, std::max<std::uint16_t>(2, note_rows)));

    FrameHeader header;
    header.title = editor.location.empty() || editor.edit_kind == 7 ? "config" : "config /" + editor.location;
    if (profile) {
        header.subtitle = "profile " + (editor.profile ? editor.profile->name : std::string());
    } else if (profile_subtitle(app)) {
        // Marks that this editor holds the base config while a profile is in use; without a
        // profile there is nothing to tell apart.
        header.subtitle = "base";
    }
    header.daemon_mark = daemon_mark(app);
    const Rect body = draw_frame(buffer, layout.box, context, header);

    // The extra row is the blank one between the settings and the notes.
    const std::uint16_t settings_height = lines.empty() ? body.height : sat_sub(body.height, note_rows + 1u);
    const ConfigBodyAreas panes = config_body_areas(area.width, body, settings_height, editor.pages_focused);
    const std::string* highlight = app.highlight ? &*app.highlight : nullptr;
    if (panes.pages) draw_config_pages(editor, buffer, *panes.pages, context);
    if (panes.settings) {
        draw_config_settings(editor, app.env, highlight, buffer, *panes.settings, context, !editor.pages_focused,
                             false);
    }
    // With only the pages showing there is no settings pane, so a picker gets the whole width of
    // the body.
    const Rect settings = panes.settings.value_or(Rect{body.x, body.y, body.width, settings_height});

    // The indent of 2 is part of what note_width subtracts, so lines wrapped there fit here
    // exactly.
    const Rect notes_area{sat_add(body.x, 2), body.y, sat_sub(body.width, 2), body.height};
    std::uint16_t row = sat_add(body.y, settings_height + 1u);
    for (const Line& line : lines) draw_line_at_row(notes_area, buffer, line, row);

    draw_config_footer(editor, buffer, layout.footer, context);
    // Comes after everything else, because it dims and covers what is already in the buffer.
    draw_editor_overlays(editor, buffer, layout.box, settings, context);
}

}  // namespace parlox::cli::tui
