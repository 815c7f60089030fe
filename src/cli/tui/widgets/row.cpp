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

namespace {

// A text as truncate_to_width would leave it, and its width: the text itself,
// not a copy, when it fits.
struct Fitted {
    std::string_view text;
    std::size_t width = 0;
    std::string cut;  // holds a truncated text
};

void fit(Fitted& out, std::string_view text, std::string_view ellipsis, std::size_t budget) {
    out.width = unitext::display_width(text);
    out.text = text;
    if (out.width <= budget) return;
    out.cut = truncate_to_width(text, ellipsis, budget);
    out.text = out.cut;
    out.width = unitext::display_width(out.cut);
}

}  // namespace

// Drawn piece by piece as set_line would draw the same spans in a line of no
// style of its own, each text's width measured once.
void draw_row(Row row, const tuikit::Rect& area, tuikit::Buffer& buffer, const DrawContext& context,
              std::uint16_t label_width) {
    if (area.empty()) return;
    const Theme& theme = context.theme;
    const GlyphSet& glyphs = context.glyphs;
    std::size_t used = 0;
    std::uint16_t col = area.x;
    std::uint32_t left = area.width;
    const auto put = [&](std::string_view text, std::size_t width, const Style& style) {
        used += width;
        if (left == 0) return;
        const std::uint16_t next = buffer.set_string(col, area.y, text, style, static_cast<std::uint16_t>(left));
        left -= std::min<std::uint32_t>(left, static_cast<std::uint32_t>(next - col));
        col = next;
    };
    const auto add = [&](std::string_view text, const Style& style) { put(text, unitext::display_width(text), style); };
    const auto pad = [&](std::size_t n) {
        static const std::string blanks(256, ' ');
        if (n <= blanks.size()) {
            put(std::string_view(blanks).substr(0, n), n, Style{});
        } else {
            put(std::string(n, ' '), n, Style{});
        }
    };

    if (row.selected && row.bar) {
        add(glyphs.selection_bar, theme.accent);
    } else {
        put(" ", 1, Style{});
    }
    put(" ", 1, Style{});

    const std::size_t column = std::min<std::size_t>(tuikit::sat_sub(area.width, 2), label_width);
    Fitted label;
    fit(label, row.label, glyphs.ellipsis, column == 0 ? 0 : column - 1);
    Style label_style = row.selected ? Style{}.add_modifier(Modifier::Bold) : row.label_plain ? Style{} : theme.dim;
    put(label.text, label.width, label_style);
    if (label.width < column) pad(column - label.width);

    std::size_t value_width = tuikit::sat_sub(tuikit::sat_sub(area.width, 2), static_cast<std::uint32_t>(column));
    const std::size_t hint_width = row.hint_kind && row.hint ? unitext::display_width(*row.hint) : 0;
    const bool show_hint = row.hint_kind && row.hint && !row.hint->empty() && hint_width + 1 < value_width;
    if (show_hint) value_width -= hint_width + 1;

    if (row.input) {
        for (const Span& span : draw_text_input(*row.input, context, value_width)) add(span.content, span.style);
    } else {
        const bool arrows = row.selected && row.choice;
        if (arrows) {
            value_width = value_width > 4 ? value_width - 4 : 0;
            add(std::string(glyphs.arrow_left) + " ", row.first_choice ? theme.faint : theme.accent);
        }
        std::size_t room = value_width;
        Fitted text;
        for (const StyledPiece& piece : row.value) {
            if (room == 0) break;
            fit(text, piece.text, glyphs.ellipsis, room);
            room -= std::min(room, text.width);
            Style style;
            if (row.selected) {
                style = piece.kind.role() == Role::Plain ? theme.accent : theme_style(theme, piece.kind);
                style = style.add_modifier(Modifier::Bold);
            } else {
                style = theme_style(theme, piece.kind);
            }
            if (row.reversed) style = style.add_modifier(Modifier::Reversed);
            put(text.text, text.width, style);
        }
        if (arrows) add(" " + std::string(glyphs.arrow_right), row.last_choice ? theme.faint : theme.accent);
    }

    if (show_hint) {
        const std::size_t end = used + hint_width;
        pad(end < area.width ? area.width - end : 1);
        put(*row.hint, hint_width, theme_style(theme, *row.hint_kind));
    }
}

}  // namespace parlox::cli::tui
