/*
 * Turns sound levels into a bar and lays out the microphone screen around it. meter_fraction is
 * the shared scale, used for the bar's cells and for the header's level picture. draw_mic_test
 * builds its lines first because their number sets the box height, then draws the frame, the
 * settings and the lines down one running row. The overlays come last so that they lie on top.
 */
#include "cli/tui/widgets/meter.hpp"

#include <algorithm>
#include <cmath>

#include "cli/tui/app.hpp"
#include "cli/tui/screens/mic.hpp"

namespace parlox::cli::tui {

using tuikit::Line;
using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;
using tuikit::Span;

namespace {

constexpr std::string_view kInstruction =
    "Say a sentence. The bar passes the gate while you talk and drops under it when you stop.";

std::size_t cell_of(float dbfs, std::size_t cells) {
    // A level of 0 dBFS has fraction 1 and would land one past the last cell, hence the cap; -30
    // dBFS in 40 cells gives cell 20. `cells` must be at least 1, or the subtraction wraps.
    return std::min(static_cast<std::size_t>(meter_fraction(dbfs) * static_cast<float>(cells)), cells - 1);
}

}  // namespace

// Levels outside -60 to 0 dBFS stick to the ends of the scale; -15 gives 0.75.
float meter_fraction(float dbfs) { return std::clamp((dbfs + 60.0f) / 60.0f, 0.0f, 1.0f); }

Line draw_level_meter(bool show_peak, std::size_t width, const DrawContext& context, float level, float gate,
                      float peak) {
    const Theme& theme = context.theme;
    const GlyphSet& glyphs = context.glyphs;
    // Eleven columns are kept for a space and the ten-column text, so width 51 leaves 40 cells.
    // Below width 15 the bar stays at 4 cells and the line is wider than asked.
    const std::size_t cells = std::max<std::size_t>(width > 11 ? width - 11 : 0, 4);
    // The 1 turns a cell index into a count, so a level just above -60 already fills one cell.
    const std::size_t filled = level <= -60.0f ? 0 : cell_of(level, cells) + 1;
    const std::size_t gate_cell = cell_of(gate, cells);
    const std::size_t peak_cell = cell_of(peak, cells);

    Line line;
    for (std::size_t i = 0; i < cells; ++i) {
        // The order settles shared cells: the peak covers the gate mark, and the gate mark covers
        // the fill.
        if (show_peak && i == peak_cell) {
            line.spans.emplace_back(std::string(glyphs.meter_line), peak > -1.0f ? theme.error : theme.accent);
        } else if (i == gate_cell) {
            line.spans.emplace_back(std::string(glyphs.meter_dashed), theme.dim);
        } else if (i < filled) {
            // The whole filled part changes style together once the level is above the gate.
            line.spans.emplace_back(std::string(glyphs.meter_fill), level > gate ? theme.accent : theme.dim);
        } else {
            line.spans.emplace_back(std::string(glyphs.border.top), theme.faint);
        }
    }
    const std::string text =
        level <= -120.0f ? std::string("silence") : std::to_string(std::lround(level)) + " dBFS";
    // "-24 dBFS" has 8 characters, so it gets two spaces of padding after the separating one. The
    // size is tested first because the subtraction is unsigned.
    line.spans.emplace_back(" " + std::string(text.size() < 10 ? 10 - text.size() : 0, ' ') + text);
    return line;
}

void draw_mic_test(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    const std::uint16_t width = note_width(area);
    const std::vector<Line> notes =
        note_lines(app.config_notes, app.notice ? &*app.notice : nullptr, width, context);
    const std::vector<Line> rows = mic_rows(app.meter ? &*app.meter : nullptr, width, context);
    const std::vector<std::string> instruction = wrap_text(kInstruction, std::max<std::size_t>(sat_sub(width, 2), 1));
    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    const std::size_t content = rows.size() + instruction.size() + notes.size() + 8;
    // The count is capped before the cast; otherwise a very large one would wrap to a small
    // height.
    const FrameLayout layout =
        frame_layout(area, static_cast<std::uint16_t>(std::min<std::size_t>(content, 0xFFFF)));

    FrameHeader header;
    header.title = "mic";
    header.subtitle = profile_subtitle(app);
    header.daemon_mark = daemon_mark(app);
    if (app.meter && app.meter->level) header.level = meter_fraction(*app.meter->level);
    const Rect body = draw_frame(buffer, layout.box, context, header);

    const std::string* highlight = app.highlight ? &*app.highlight : nullptr;
    draw_config_settings(app.config, app.env, highlight, buffer, body.row(0), context, true, true);

    // The settings line takes body row 0 and row 1 stays empty.
    std::uint16_t row = sat_add(body.y, 2);
    for (const Line& line : rows) draw_line_at_row(body, buffer, line, row);
    row = sat_add(row, 1);
    for (const std::string& line : instruction) {
        draw_line_at_row(body, buffer, Line({Span("  " + line, context.theme.dim)}), row);
    }
    row = sat_add(row, 1);
    // Only the left edge and width change; y and height stay the body's, so `row` keeps its
    // meaning. `row` also advances for lines that did not fit, so the notes cannot slide up over
    // earlier lines.
    const Rect notes_area{sat_add(body.x, 2), body.y, sat_sub(body.width, 2), body.height};
    for (const Line& line : notes) draw_line_at_row(notes_area, buffer, line, row);

    const ConfigScreen& editor = app.config;
    // While an editor is open the keys go by its hints, so its footer replaces the microphone
    // screen's.
    const bool open = config_open_picker(editor) || config_open_capture(editor) || config_typing(editor) ||
                      editor.edit_kind != 0;
    if (open) {
        draw_config_footer(editor, buffer, layout.footer, context);
    } else {
        draw_frame_footer(buffer, layout.footer, context, kMicFooterHints);
    }
    draw_overlays(app, buffer, layout.box, body, context);
}

}  // namespace parlox::cli::tui
