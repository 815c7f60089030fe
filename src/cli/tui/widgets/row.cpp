/*
 * Builds styled texts, draws a row into the buffer, and lays rows drawn earlier again from stored
 * cells. draw_row sends each text through a LineCursor and counts the columns used, which is how
 * the hint finds the right edge. RowCache::draw compares a row and its surroundings with the last
 * two drawings of that line; on a match it copies their cells, else it calls draw_row and keeps
 * the cells from before and after. Whatever draw_row comes to read must therefore also enter the
 * cache's comparison, or old cells would be shown.
 */
#include "cli/tui/widgets/row.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/tui/widgets/input.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {

using tuikit::Modifier;
using tuikit::Span;
using tuikit::Style;

StyledText styled_text(std::string text, StyleKind kind) { return StyledText{StyledPiece{std::move(text), kind}}; }

// The leading space belongs to the piece and takes its style, so a reversed or coloured piece
// includes it.
StyledText push_piece(StyledText text, std::string_view piece, StyleKind kind) {
    text.push_back(StyledPiece{" " + std::string(piece), kind});
    return text;
}

StyledText join_with(StyledText pieces, std::string_view separator) {
    StyledText out;
    // Three pieces need two separators, five in all. The test for empty keeps 0 * 2 - 1 from
    // wrapping to a huge size.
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
    // Views either the caller's text or `cut` below, so the source has to outlive it, and a copied
    // Fitted would still view the first one's `cut`.
    std::string_view text;
    std::size_t width = 0;
    std::string cut;  // holds a truncated text
};

// Fills an object of the caller's so that `text` can view its `cut`, and a loop can use the same
// string again.
void fit(Fitted& out, std::string_view text, std::string_view ellipsis, std::size_t budget) {
    out.width = unitext::display_width(text);
    out.text = text;
    if (out.width <= budget) return;
    out.cut = truncate_to_width(text, ellipsis, budget);
    out.text = out.cut;
    // Measured again because the cut text can be narrower than the budget, as when a wide
    // character no longer fits.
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
    LineCursor cursor(buffer, area);
    // `used` grows by the full width even when the cursor clips the text at the end of the line.
    const auto put = [&](std::string_view text, std::size_t width, const Style& style) {
        used += width;
        cursor.put(text, style);
    };
    const auto add = [&](std::string_view text, const Style& style) { put(text, unitext::display_width(text), style); };
    const auto pad = [&](std::size_t n) {
        // One shared run of blanks serves paddings up to 256 columns without building a string
        // each time.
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

    // The bar and the space after it take the two columns subtracted here; the saturating form
    // gives 0 for an area narrower than that.
    const std::size_t column = std::min<std::size_t>(tuikit::sat_sub(area.width, 2), label_width);
    Fitted label;
    // One column less than the label's own, so a blank stays between a cut label and the value.
    fit(label, row.label, glyphs.ellipsis, column == 0 ? 0 : column - 1);
    Style label_style = row.selected ? Style{}.add_modifier(Modifier::Bold) : row.label_plain ? Style{} : theme.dim;
    put(label.text, label.width, label_style);
    if (label.width < column) pad(column - label.width);

    std::size_t value_width = tuikit::sat_sub(tuikit::sat_sub(area.width, 2), static_cast<std::uint32_t>(column));
    const std::size_t hint_width = row.hint_kind && row.hint ? unitext::display_width(*row.hint) : 0;
    // A hint is shown whole or not at all, and only if the value keeps at least one column. In an
    // area of 40 with a label column of 12 the value has 26; a hint of 5 and its gap leave 20.
    const bool show_hint = row.hint_kind && row.hint && !row.hint->empty() && hint_width + 1 < value_width;
    if (show_hint) value_width -= hint_width + 1;

    if (row.input) {
        for (const Span& span : draw_text_input(*row.input, context, value_width)) add(span.content, span.style);
    } else {
        const bool arrows = row.selected && row.choice;
        if (arrows) {
            // Two columns for each arrow with its space, taken off before the pieces are fitted so
            // that the right arrow has room.
            value_width = value_width > 4 ? value_width - 4 : 0;
            add(std::string(glyphs.arrow_left) + " ", row.first_choice ? theme.faint : theme.accent);
        }
        std::size_t room = value_width;
        Fitted text;
        for (const StyledPiece& piece : row.value) {
            // Pieces share the room in order: the one that overflows is cut with the ellipsis, and
            // those after a full line are dropped.
            if (room == 0) break;
            fit(text, piece.text, glyphs.ellipsis, room);
            room -= std::min(room, text.width);
            Style style;
            if (row.selected) {
                // Under the cursor plain pieces take the accent, while pieces of another role keep
                // their own style.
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
        // With 30 columns used and a hint of 5 in an area of 40, 5 blanks put it in the last five
        // columns.
        const std::size_t end = used + hint_width;
        pad(end < area.width ? area.width - end : 1);
        put(*row.hint, hint_width, theme_style(theme, *row.hint_kind));
    }
}

namespace {

// One bit for each flag, as part of the cache key. A new flag on Row that affects drawing needs a
// bit here, or rows differing only in it would pass for the same.
std::uint8_t row_flags(const Row& row) {
    return static_cast<std::uint8_t>(row.selected | row.label_plain << 1 | row.choice << 2 | row.first_choice << 3 |
                                     row.last_choice << 4 | row.reversed << 5 | row.bar << 6);
}

// The glyphs a row draws.
std::array<std::string_view, 4> row_glyphs(const GlyphSet& glyphs) {
    return {glyphs.selection_bar, glyphs.ellipsis, glyphs.arrow_left, glyphs.arrow_right};
}

// Compares raw bytes; a difference that does not show costs no more than a fresh drawing.
bool same_cells(const tuikit::Cell* a, const tuikit::Cell* b, std::size_t n) {
    return std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b), n * sizeof(tuikit::Cell)) == 0;
}

// Equal bytes are equal themes; other bytes may still be (padding).
bool same_theme(const Theme& a, const Theme& b) {
    return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof(Theme)) == 0 || a == b;
}

}  // namespace

void RowCache::draw(Row row, const tuikit::Rect& area, tuikit::Buffer& buffer, const DrawContext& context,
                    std::uint16_t label_width) {
    const tuikit::Rect& whole = buffer.area();
    // Rows with an input skip the cache, as do lines starting outside the buffer, for which the
    // cell pointer below would be out of range.
    if (area.empty() || row.input || area.y < whole.y || area.y >= whole.bottom() || area.x < whole.x ||
        area.x >= whole.right()) {
        draw_row(std::move(row), area, buffer, context, label_width);
        return;
    }
    // Drawing changes at most a column either side of its line (a wide
    // character it cuts); two are kept.
    const std::uint16_t from = static_cast<std::uint16_t>(std::max<int>(whole.x, area.x - 2));
    const std::uint16_t to = static_cast<std::uint16_t>(std::min<int>(whole.right(), area.right() + 2));
    // In a buffer 80 wide starting at 0, an area at column 10 of width 30 keeps columns 8 to 41,
    // so 34 cells.
    const std::size_t n = to - from;
    const std::uint16_t line = static_cast<std::uint16_t>(area.y - whole.y);
    const tuikit::Cell* cells = buffer.cells().data() + static_cast<std::size_t>(line) * whole.width + (from - whole.x);
    // Must come before the reference to the line is taken, since growing the vector may move its
    // elements.
    if (lines_.size() <= line) lines_.resize(line + 1);
    Line& kept = lines_[line];
    const std::array<std::string_view, 4> glyphs = row_glyphs(context.glyphs);
    const std::uint8_t flags = row_flags(row);
    const std::uint64_t touched = buffer.touched(line);
    // The size of `before` is checked ahead of the cells, so the byte comparison never reads past
    // the stored ones. The cells come last, after the cheaper tests.
    const auto same = [&](const Entry& entry) {
        return entry.valid && entry.area == area && entry.buffer_area == whole && entry.label_width == label_width &&
               entry.from == from && entry.before.size() == n && entry.touched_before == touched &&
               entry.flags == flags && entry.label == row.label && entry.hint_kind == row.hint_kind &&
               entry.hint == row.hint && entry.value == row.value && same_theme(entry.theme, context.theme) &&
               std::equal(glyphs.begin(), glyphs.end(), entry.glyphs.begin()) &&
               same_cells(cells, entry.before.data(), n);
    };
    for (std::size_t i = 0; i < kept.entries.size(); ++i) {
        const Entry& entry = kept.entries[i];
        if (!same(entry)) continue;
        buffer.put_cells(from, area.y, entry.after.data(), n, entry.touched_after);
        // The entry just used becomes the newer one, so the next miss overwrites the other.
        kept.older = 1 - i;
        return;
    }
    Entry& entry = kept.entries[kept.older];
    kept.older = 1 - kept.older;
    // Stays false until all is stored: if drawing or copying throws, the half-filled entry cannot
    // match later.
    entry.valid = false;
    // Has to be copied before draw_row, which overwrites these cells.
    entry.before.assign(cells, cells + n);
    entry.touched_before = touched;
    // The row's parts are copied while it is still whole; it is moved into draw_row below.
    entry.value = row.value;
    entry.hint = row.hint;
    entry.hint_kind = row.hint_kind;
    // The row only views its label, so the entry keeps a copy that outlives the caller's text.
    entry.label.assign(row.label);
    entry.flags = flags;
    entry.area = area;
    entry.label_width = label_width;
    entry.buffer_area = whole;
    entry.theme = context.theme;
    std::copy(glyphs.begin(), glyphs.end(), entry.glyphs.begin());
    entry.from = from;
    draw_row(std::move(row), area, buffer, context, label_width);
    // The same span as before, now holding the drawn result that a later match lays back.
    const tuikit::Cell* drawn = buffer.cells().data() + static_cast<std::size_t>(line) * whole.width + (from - whole.x);
    entry.after.assign(drawn, drawn + n);
    entry.touched_after = buffer.touched(line);
    entry.valid = true;
}

}  // namespace parlox::cli::tui
