/*
 * Draws a bordered block, a stack of text lines and a blank area into a cell buffer. Both render
 * methods first cut the target down to the buffer's area and stop if nothing is left, so later
 * coordinates come from the clipped rectangle. The inner area is worked out separately, from the
 * unclipped rectangle the caller passes.
 */
#include "tuikit/widgets.hpp"

namespace tuikit {

Rect Block::inner(const Rect& area) const {
    Rect r = area;
    if (has(borders, Borders::Left)) {
        r.x = sat_add(r.x, 1);
        r.width = sat_sub(r.width, 1);
    }
    // A title needs the top row even without a top border, and the two share that row, so it comes
    // off once.
    if (has(borders, Borders::Top) || !title.spans.empty()) {
        r.y = sat_add(r.y, 1);
        r.height = sat_sub(r.height, 1);
    }
    if (has(borders, Borders::Right)) r.width = sat_sub(r.width, 1);
    if (has(borders, Borders::Bottom)) r.height = sat_sub(r.height, 1);
    return r;
}

void Block::render(const Rect& target, Buffer& buffer) const {
    const Rect area = target.intersection(buffer.area());
    if (area.empty()) return;
    buffer.set_style(area, style);
    const std::uint16_t left = area.x;
    const std::uint16_t top = area.y;
    // right() and bottom() are one past the end; the empty check above keeps the subtraction from
    // wrapping.
    const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    if (has(borders, Borders::Left)) buffer.fill(Rect{left, top, 1, area.height}, border_set.left, border_style);
    if (has(borders, Borders::Right)) buffer.fill(Rect{right, top, 1, area.height}, border_set.right, border_style);
    if (has(borders, Borders::Top)) buffer.fill(Rect{left, top, area.width, 1}, border_set.top, border_style);
    if (has(borders, Borders::Bottom)) buffer.fill(Rect{left, bottom, area.width, 1}, border_set.bottom, border_style);
    const auto corner = [&](Borders a, Borders b, std::uint16_t x, std::uint16_t y, std::string_view glyph) {
        if (has(borders, a) && has(borders, b)) buffer.set_string(x, y, glyph, border_style, 1);
    };
    // Corners come after the sides, whose fills also cover the corner cells.
    corner(Borders::Top, Borders::Left, left, top, border_set.top_left);
    corner(Borders::Top, Borders::Right, right, top, border_set.top_right);
    corner(Borders::Bottom, Borders::Left, left, bottom, border_set.bottom_left);
    corner(Borders::Bottom, Borders::Right, right, bottom, border_set.bottom_right);

    if (!title.spans.empty()) {
        const std::uint16_t lead = has(borders, Borders::Left) ? 1 : 0;
        const std::uint16_t trail = has(borders, Borders::Right) ? 1 : 0;
        // Width 10 with both sides leaves 8 columns; width 1 saturates to 0 and the title is
        // skipped.
        const std::uint16_t room = sat_sub(area.width, std::uint32_t{lead} + trail);
        if (room > 0) buffer.set_line(sat_add(left, lead), top, title, room);
    }
}

void Paragraph::render(const Rect& target, Buffer& buffer) const {
    const Rect area = target.intersection(buffer.area());
    if (area.empty()) return;
    buffer.set_style(area, style);
    std::uint16_t row = 0;
    for (const Line& line : lines) {
        if (row >= area.height) break;
        const std::size_t width = line.width();
        std::uint16_t offset = 0;
        // A line that fills or exceeds the area starts at its left edge whatever its alignment.
        // Otherwise width 3 in 7 leaves 4 spare, so centring shifts by 2.
        if (width < area.width) {
            const auto spare = static_cast<std::uint16_t>(area.width - width);
            if (line.alignment == Alignment::Center) offset = spare / 2;
            if (line.alignment == Alignment::Right) offset = spare;
        }
        buffer.set_line(static_cast<std::uint16_t>(area.x + offset), static_cast<std::uint16_t>(area.y + row), line,
                        static_cast<std::uint16_t>(area.width - offset));
        ++row;
    }
}

void clear(const Rect& area, Buffer& buffer) { buffer.blank(area); }

}  // namespace tuikit
