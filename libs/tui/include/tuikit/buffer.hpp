// The cell buffer a frame is drawn into. Each cell holds one character with
// its zero-width marks and a resolved style; a wide character is followed by
// a continuation cell. Text is sanitised on the way in: C0 controls, DEL and
// C1 controls (and stray bytes) become U+FFFD, so no text from outside can put
// an escape sequence on the wire.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tuikit/geometry.hpp"
#include "tuikit/style.hpp"
#include "tuikit/text.hpp"

namespace tuikit {

// `text` as the buffer would draw it: every C0 control, DEL, C1 control and
// stray byte becomes U+FFFD. For outside text that is printed rather than
// drawn (lines written after the interface has closed).
std::string sanitize(std::string_view text);

class Cell {
public:
    // A character and its marks, in UTF-8; marks that do not fit are dropped.
    static constexpr std::size_t max_symbol_bytes = 23;

    Color fg;
    Color bg;
    Modifier modifiers = Modifier::None;

    constexpr Cell() : bytes_{' '} {}

    std::string_view symbol() const {
        if (length_ <= inline_bytes) return {bytes_.data(), length_};
        return long_symbol();
    }
    // The right half of a wide character: it holds no symbol of its own.
    bool is_continuation() const { return length_ == 0; }
    // 1, or 2 for a wide character.
    std::uint8_t width() const { return width_; }

    // A blank: one space in the terminal's default colours.
    void reset();
    void set_style(const Style& style);
    Style style() const { return Style{fg, bg, modifiers, ~modifiers}; }

    // The bytes past a symbol are always zero, a longer symbol is the one
    // number the process gave its bytes, and the width follows from the
    // symbol, so two cells are equal when their bytes are: a row of them is
    // compared in one go.
    friend bool operator==(const Cell& a, const Cell& b) {
        std::uint64_t x[2], y[2];
        std::memcpy(x, &a, sizeof x);
        std::memcpy(y, &b, sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }

private:
    friend class Buffer;
    // Only the buffer writes symbols, and only sanitised ones.
    void set_symbol(std::string_view symbol, std::uint8_t width);
    void set_continuation();
    // One printable ASCII character, one column wide.
    void set_ascii(char c) {
        bytes_ = std::array<char, inline_bytes>{c};
        length_ = 1;
        width_ = 1;
    }
    // The symbol of `shape`, its style kept.
    void take_symbol(const Cell& shape) {
        bytes_ = shape.bytes_;
        length_ = shape.length_;
        width_ = shape.width_;
    }
    bool append_mark(std::string_view mark);
    std::string_view long_symbol() const;

    // A symbol of up to this many bytes is held in the cell; a longer one
    // (a character with marks, an emoji sequence) by its number. Small cells
    // keep a frame's two buffers, their reset and their comparison within
    // the caches.
    static constexpr std::size_t inline_bytes = 5;
    std::array<char, inline_bytes> bytes_{};
    std::uint8_t length_ = 1;
    std::uint8_t width_ = 1;
};
static_assert(std::has_unique_object_representations_v<Cell> && sizeof(Cell) == 16, "cells compare by their bytes");

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    // Cells by absolute position; (x, y) must lie inside the area.
    Cell& at(std::uint16_t x, std::uint16_t y) {
        touch(y, x, std::uint32_t{x} + 1);
        return cells_[index(x, y)];
    }
    const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
    const std::vector<Cell>& cells() const { return cells_; }

    // Every cell blank again.
    void reset();
    // A new area, every cell blank.
    void resize(Rect area);

    // Draws `text` from (x, y) to the right, in at most `max_width` columns
    // and never past the area's right edge; a wide character that would cross
    // that edge is drawn as a space. The style is laid over each cell's own.
    // Returns the column after the last cell drawn.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                             std::uint16_t max_width = 0xFFFF);
    std::uint16_t set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::uint16_t max_width = 0xFFFF);
    // Every cell of `area` (clipped to the buffer), row by row, as
    // set_string(x, y, symbol, style, 1) would draw it there; a symbol of
    // one narrow character is read once for all of them.
    void fill(const Rect& area, std::string_view symbol, const Style& style);
    // The line's spans one after another, each in the line's style with its
    // own laid over it; the alignment is the caller's (see Paragraph).
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width = 0xFFFF);
    // Lays `style` over every cell of `area` (clipped to the buffer).
    void set_style(const Rect& area, const Style& style);
    // Every cell of `area` blank; a wide character cut by its edge becomes a
    // space.
    void blank(const Rect& area);

    // Row y's cells from column x on, as they were read out of a buffer of
    // the same area, and `chunks` of the row marked touched: a drawing
    // replayed where the same drawing left them.
    void put_cells(std::uint16_t x, std::uint16_t y, const Cell* cells, std::size_t n, std::uint64_t chunks) {
        if (n > 0) std::memcpy(static_cast<void*>(cells_.data() + index(x, y)), cells, n * sizeof(Cell));
        touched_[y - area_.y] |= chunks;
    }

    // Each row as text, continuation cells left out (for tests and probes).
    std::vector<std::string> lines() const;

    // What of a row (the row from the area's top) may hold something other
    // than a blank, in chunks of chunk_width() columns from the area's left:
    // bit i set for columns [i * chunk_width(), (i + 1) * chunk_width()).
    // Every cell of a chunk not set is blank; none is set for a row nothing
    // was drawn on since the last reset. A reset blanks only those chunks
    // and a diff compares only them, so the blank middle of a row between
    // its text and a border costs neither.
    std::uint64_t touched(std::uint16_t row) const { return touched_[row]; }
    std::uint16_t chunk_width() const { return chunk_; }

    // The runs of set bits of `chunks` as column ranges [first, last),
    // clipped to `width`, left to right.
    template <typename F>
    static void for_each_run(std::uint64_t chunks, std::uint16_t chunk, std::uint16_t width, F&& f) {
        while (chunks != 0) {
            const int lo = std::countr_zero(chunks);
            const std::uint64_t from_lo = chunks >> lo;
            const int n = std::countr_one(from_lo);
            const std::uint32_t first = static_cast<std::uint32_t>(lo) * chunk;
            const std::uint32_t last = std::min<std::uint32_t>(static_cast<std::uint32_t>(lo + n) * chunk, width);
            f(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last));
            if (lo + n >= 64) break;
            chunks &= ~std::uint64_t{0} << (lo + n);
        }
    }

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x);
    }
    void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, const Style& style);
    Cell* open_run(std::uint16_t x, std::uint16_t y, std::size_t n);
    void put_ascii(std::uint16_t x, std::uint16_t y, std::string_view run, const Style& style);
    void put_repeated(std::uint16_t x, std::uint16_t y, std::size_t n, const Cell& shape, const Style& style);
    // The chunks of columns x..to (absolute, `to` past the last).
    std::uint64_t chunks_of(std::uint16_t x, std::uint32_t to) const {
        const std::uint32_t from = x - area_.x;
        const std::uint32_t end = std::min<std::uint32_t>(to, area_.right()) - area_.x;
        if (end <= from) return 0;
        const unsigned lo = from / chunk_;
        const unsigned hi = (end - 1) / chunk_;
        return (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
    }
    // Columns x..to of row y may change.
    void touch(std::uint16_t y, std::uint16_t x, std::uint32_t to) { touched_[y - area_.y] |= chunks_of(x, to); }

    Rect area_;
    std::vector<Cell> cells_;
    std::uint16_t chunk_ = 1;  // columns a bit of touched_ stands for: at most 64 bits a row
    std::vector<std::uint64_t> touched_;  // per row
};

// One drawing of a rectangle kept with what it found there: drawn again with
// the same key (every input of the drawing, in bytes) over the same cells and
// touched chunks, the cells it left are laid again instead. The drawing may
// change only its rectangle and a column either side (a wide character it
// cuts), and only through the buffer.
class DrawMemo {
public:
    template <typename F>
    void draw(Buffer& buffer, const Rect& area, std::string_view key, F&& drawing) {
        if (replay(buffer, area, key)) return;
        drawing();
        keep(buffer);
    }

private:
    // Lays the kept cells when all matches; else notes the key and what
    // the buffer holds now.
    bool replay(Buffer& buffer, const Rect& area, std::string_view key);
    void keep(const Buffer& buffer);

    bool valid_ = false;
    std::string key_;
    Rect buffer_area_;
    Rect kept_;  // the rectangle and its margins, clipped to the buffer
    std::vector<Cell> before_, after_;
    std::vector<std::uint64_t> touched_before_, touched_after_;
};

}  // namespace tuikit
