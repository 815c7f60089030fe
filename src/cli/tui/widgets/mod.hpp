// What every widget of the interface shares: the drawing context, the two
// text-fitting helpers (display columns, cut with the glyph set's ellipsis,
// wrapped at white space) and the dimming under modal content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/theme.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

// The active theme and glyph set, passed to every widget.
struct DrawContext {
    const Theme& theme;
    const GlyphSet& glyphs;
};

// `text` unchanged when it fits `budget` columns; else its longest start that
// leaves one column for the ellipsis, then the ellipsis (nothing at all for
// a budget of 0).
std::string truncate_to_width(std::string_view text, std::string_view ellipsis, std::size_t budget);

// Words (split at Unicode white space) joined by single spaces into lines of
// at most `width` columns; a word longer than a line is cut every `width`
// characters. No words, no lines; a width of 0 puts every word on a line of
// its own, uncut.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// `text` with spaces after it (pad_to_width) or before it (right_aligned) up
// to `width` display columns; a text at least that wide is left as it is.
std::string pad_to_width(std::string text, std::size_t width);
std::string right_aligned(std::string_view text, std::size_t width);

// Every cell of `area` dimmed under modal content: DIM set, BOLD cleared,
// and the faint role's foreground when it has one.
void dim_area(tuikit::Buffer& buffer, const tuikit::Rect& area, const Theme& theme);

// On the bottom border of `box`, at its right: which way the hidden lines
// lie and how many there are (" ↑↓ 12 more "); nothing when none are hidden.
void draw_scroll_mark(const tuikit::Rect& box, std::size_t above, std::size_t below, tuikit::Buffer& buffer,
                      const DrawContext& context);

}  // namespace parlox::cli::tui
