// Rows: a label on the left, a value after it, an optional hint at the right
// edge, and a highlighted row under the cursor. Values, status lines and
// notes are built out of styled texts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/theme.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct TextInput;

struct StyledPiece {
    std::string text;
    StyleKind kind;
    friend bool operator==(const StyledPiece&, const StyledPiece&) = default;
};

// Ordered pieces: the pieces of one line, or (in notes) a list of lines.
using StyledText = std::vector<StyledPiece>;

StyledText styled_text(std::string text, StyleKind kind);
// Appends a piece of a space and `text`; chains: push_piece(push_piece(t, ...), ...).
StyledText push_piece(StyledText text, std::string_view piece, StyleKind kind);
// The pieces with " " + separator + " " in the faint role between every two.
StyledText join_with(StyledText pieces, std::string_view separator);

struct Row {
    StyledText value;                  // drawn in order, unless `input` is there
    std::optional<std::string> hint;   // at the right edge
    std::optional<StyleKind> hint_kind;  // no hint without one
    std::string_view label;
    const TextInput* input = nullptr;  // shown in the value's place
    bool selected = false;             // under the cursor
    bool label_plain = false;          // the label in the plain style, not dim, when not selected
    bool choice = false;               // one of a list: arrows frame it when selected
    bool first_choice = false;         // nothing further left: the left arrow is faint
    bool last_choice = false;          // nothing further right: the right arrow is faint
    bool reversed = false;             // the value in reverse video
    bool bar = false;                  // a selected row begins with the selection bar
};

// Draws the row on the first line of `area`, its label in a column of
// `label_width` columns (less when the area is narrower); what goes past the
// area is clipped.
// Texts drawn one after another along a line, as set_line would draw them as
// its spans, none past the line's width.
class LineCursor {
public:
    LineCursor(tuikit::Buffer& buffer, const tuikit::Rect& line)
        : buffer_(buffer), y_(line.y), col_(line.x), left_(line.width) {}
    void put(std::string_view text, const tuikit::Style& style) {
        if (left_ == 0) return;
        const std::uint16_t next = buffer_.set_string(col_, y_, text, style, static_cast<std::uint16_t>(left_));
        left_ -= std::min<std::uint32_t>(left_, static_cast<std::uint32_t>(next - col_));
        col_ = next;
    }

private:
    tuikit::Buffer& buffer_;
    std::uint16_t y_, col_;
    std::uint32_t left_;
};

void draw_row(Row row, const tuikit::Rect& area, tuikit::Buffer& buffer, const DrawContext& context,
              std::uint16_t label_width);

// Rows drawn before, the last two a line: a row drawn again with the same inputs over
// the same cells lays the cells it left then, without measuring and laying
// its texts again. Everything the drawing reads is in the key (the row, its
// line, the theme, the glyphs, the buffer's cells and touched chunks around
// it), so what it lays is always what drawing would. A row with an input is
// always drawn.
class RowCache {
public:
    void draw(Row row, const tuikit::Rect& area, tuikit::Buffer& buffer, const DrawContext& context,
              std::uint16_t label_width);

private:
    struct Entry {
        bool valid = false;
        StyledText value;
        std::optional<std::string> hint;
        std::optional<StyleKind> hint_kind;
        std::string label;
        std::uint8_t flags = 0;
        tuikit::Rect area;
        std::uint16_t label_width = 0;
        tuikit::Rect buffer_area;
        Theme theme;
        std::array<std::string, 4> glyphs;  // the ones a row draws
        std::uint16_t from = 0;  // the columns kept: [from, from + before.size())
        std::uint64_t touched_before = 0, touched_after = 0;
        std::vector<tuikit::Cell> before, after;
    };
    // The last two drawings of a line: a cursor moved back and forth, or
    // two pages in turn, find theirs.
    struct Line {
        std::array<Entry, 2> entries;
        std::size_t older = 0;
    };
    std::vector<Line> lines_;  // by the line's row in the buffer
};

}  // namespace parlox::cli::tui
