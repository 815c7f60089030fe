#include "cli/tui/widgets/row.hpp"

#include <algorithm>

#include "cli/tui/widgets/input.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {

using tuikit::Modifier;
using tuikit::Span;
using tuikit::Style;

StyledText styled_text(std::string text, StyleKind kind) { return StyledText{StyledPiece{std::move(text), kind}}; }

StyledText push_piece(StyledText text, std::string_view piece, StyleKind kind) {
    text.push_back(StyledPiece{" " + std::string(piece), kind});
    return text;
}

StyledText join_with(StyledText pieces, std::string_view separator) {
    StyledText out;
    out.reserve(pieces.empty() ? 0 : pieces.size() * 2 - 1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back(StyledPiece{" " + std::string(separator) + " ", Role::Faint});
        out.push_back(std::move(pieces[i]));
    }
    return out;
}

void draw_row(Row row, const tuikit::Rect& area, tuikit::Buffer& buffer, const DrawContext& context,
              std::uint16_t label_width) {
    const Theme& theme = context.theme;
    const GlyphSet& glyphs = context.glyphs;
    std::vector<Span> spans;
    spans.reserve(8 + row.value.size());  // bar, space, label, padding, arrows, hint, and the value's pieces
    std::size_t used = 0;
    const auto add = [&](std::string text, Style style) {
        used += unitext::display_width(text);
        spans.emplace_back(std::move(text), style);
    };

    if (row.selected && row.bar) {
        add(std::string(glyphs.selection_bar), theme.accent);
    } else {
        add(" ", Style{});
    }
    add(" ", Style{});

    const std::size_t column = std::min<std::size_t>(tuikit::sat_sub(area.width, 2), label_width);
    const std::string label = truncate_to_width(row.label, glyphs.ellipsis, column == 0 ? 0 : column - 1);
    Style label_style = row.selected ? Style{}.add_modifier(Modifier::Bold) : row.label_plain ? Style{} : theme.dim;
    const std::size_t label_cols = unitext::display_width(label);
    add(label, label_style);
    if (label_cols < column) add(std::string(column - label_cols, ' '), Style{});

    std::size_t value_width = tuikit::sat_sub(tuikit::sat_sub(area.width, 2), static_cast<std::uint32_t>(column));
    const bool show_hint = row.hint_kind && row.hint && !row.hint->empty() &&
                           unitext::display_width(*row.hint) + 1 < value_width;
    if (show_hint) value_width -= unitext::display_width(*row.hint) + 1;

    if (row.input) {
        for (Span& span : draw_text_input(*row.input, context, value_width)) add(std::move(span.content), span.style);
    } else {
        const bool arrows = row.selected && row.choice;
        if (arrows) {
            value_width = value_width > 4 ? value_width - 4 : 0;
            add(std::string(glyphs.arrow_left) + " ", row.first_choice ? theme.faint : theme.accent);
        }
        std::size_t left = value_width;
        for (const StyledPiece& piece : row.value) {
            if (left == 0) break;
            std::string text = truncate_to_width(piece.text, glyphs.ellipsis, left);
            left -= std::min(left, unitext::display_width(text));
            Style style;
            if (row.selected) {
                style = piece.kind.role() == Role::Plain ? theme.accent : theme_style(theme, piece.kind);
                style = style.add_modifier(Modifier::Bold);
            } else {
                style = theme_style(theme, piece.kind);
            }
            if (row.reversed) style = style.add_modifier(Modifier::Reversed);
            add(std::move(text), style);
        }
        if (arrows) add(" " + std::string(glyphs.arrow_right), row.last_choice ? theme.faint : theme.accent);
    }

    if (show_hint) {
        const std::size_t hint_width = unitext::display_width(*row.hint);
        const std::size_t end = used + hint_width;
        add(std::string(end < area.width ? area.width - end : 1, ' '), Style{});
        add(*row.hint, theme_style(theme, *row.hint_kind));
    }

    if (area.empty()) return;
    buffer.set_line(area.x, area.y, tuikit::Line(std::move(spans)), area.width);
}

}  // namespace parlox::cli::tui
