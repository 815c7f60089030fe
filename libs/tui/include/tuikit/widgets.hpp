// The toolkit's own widgets: a block with borders and a title, a paragraph
// of lines, and a clear that blanks an area.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tuikit/buffer.hpp"

namespace tuikit {

// Border glyphs in this order: corners top left, top right, bottom left,
// bottom right, then the left, right, top and bottom sides.
struct BorderSet {
    std::string_view top_left;
    std::string_view top_right;
    std::string_view bottom_left;
    std::string_view bottom_right;
    std::string_view left;
    std::string_view right;
    std::string_view top;
    std::string_view bottom;
};

enum class Borders : std::uint8_t { None = 0, Top = 1, Bottom = 2, Left = 4, Right = 8, All = 15 };
constexpr Borders operator|(Borders a, Borders b) {
    return static_cast<Borders>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Borders set, Borders b) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(b)) != 0;
}

struct Block {
    Borders borders = Borders::None;
    BorderSet border_set{"+", "+", "+", "+", "|", "|", "-", "-"};
    Style border_style;
    Style style;  // laid over the whole area first
    Line title;   // in the top border, from the left; none when it has no spans

    // The area inside the borders.
    Rect inner(const Rect& area) const;
    void render(const Rect& area, Buffer& buffer) const;
};

// Lines one per row from the top, each placed by its own alignment, neither
// wrapped nor scrolled: what does not fit is clipped.
struct Paragraph {
    std::vector<Line> lines;
    Style style;  // laid over the area first

    void render(const Rect& area, Buffer& buffer) const;
};

// Every cell of the area blank, so nothing beneath shows through.
void clear(const Rect& area, Buffer& buffer);

}  // namespace tuikit
