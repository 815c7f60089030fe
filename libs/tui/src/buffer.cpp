/*
 * Draws styled text into a grid of cells, clipped to its area, and remembers which parts of each
 * row were written. Text goes through set_string, which hands runs of plain ASCII to put_ascii and
 * other characters to put; set_span and set_line build on it, while fill has quicker paths of its
 * own. Writers mark what they change in touched_, one 64-bit mask per row; Buffer::reset and
 * DrawMemo rely on those marks, so an unmarked write would outlive a reset. DrawMemo is used in
 * order: replay, then on false the drawing itself, then keep.
 */
#include "tuikit/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <type_traits>
#include <utility>

#include "unitext/utf8.hpp"
#include "unitext/width.hpp"

namespace tuikit {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }
bool is_printable_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

// The symbols too long for a cell, each stored once for the process and
// never moved, so that equal symbols have equal numbers in every buffer.
class LongSymbols {
public:
    // Finds an equal symbol's number or stores a copy, numbered by its place in symbols_. Nothing
    // is removed, so numbers stay good.
    std::uint32_t number(std::string_view symbol) {
        const std::lock_guard lock(mutex_);
        if (const auto found = numbers_.find(symbol); found != numbers_.end()) return found->second;
        const auto number = static_cast<std::uint32_t>(symbols_.size());
        const std::string& kept = symbols_.emplace_back(symbol);
        numbers_.emplace(kept, number);
        return number;
    }
    // The view may be used after the lock is released, since the stored strings neither move nor
    // change.
    std::string_view symbol(std::uint32_t number) {
        const std::lock_guard lock(mutex_);
        return symbols_[number];
    }

private:
    std::mutex mutex_;
    // A deque, because adding at its end leaves the earlier strings where they are; the keys of
    // numbers_ and the views handed out point into them.
    std::deque<std::string> symbols_;
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
};

LongSymbols& long_symbols() {
    static LongSymbols* const symbols = new LongSymbols;  // cells outlive static destructors
    return *symbols;
}

}  // namespace

// Replaces control characters, newline and tab included, and invalid bytes by U+FFFD: "a\x07b", 3
// bytes, comes out as 5. The loop needs step_at to give a size of at least 1 for invalid bytes
// too.
std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        if (step.valid && !is_control(step.value)) {
            out.append(text.substr(pos, step.size));
        } else {
            out.append(replacement);
        }
        pos += step.size;
    }
    return out;
}

std::size_t Span::width() const { return unitext::display_width(content); }

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const Span& span : spans) w += span.width();
    return w;
}

void Cell::reset() {
    static constexpr Cell blank;
    std::memcpy(static_cast<void*>(this), &blank, sizeof(Cell));
}

void Cell::set_style(const Style& style) {
    if (style.fg) fg = *style.fg;
    if (style.bg) bg = *style.bg;
    // Removal comes first, so a modifier in both sets ends up on. Bold and Dim (3) with sub Bold
    // and add Reversed gives (3 & 6) | 4 = 6, Dim and Reversed.
    modifiers = (modifiers & ~style.sub) | style.add;
}

std::string_view Cell::long_symbol() const {
    std::uint32_t number = 0;
    std::memcpy(&number, bytes_.data(), sizeof number);
    return long_symbols().symbol(number);
}

void Cell::set_symbol(std::string_view symbol, std::uint8_t width) {
    const std::size_t n = std::min(symbol.size(), max_symbol_bytes);
    // Cleared even when little is written: DrawMemo compares cells with memcmp, and bytes left
    // from a longer symbol would make equal cells differ.
    bytes_.fill(0);
    if (n <= inline_bytes) {
        std::memcpy(bytes_.data(), symbol.data(), n);
    } else {
        const std::uint32_t number = long_symbols().number(symbol.substr(0, n));
        std::memcpy(bytes_.data(), &number, sizeof number);
    }
    length_ = static_cast<std::uint8_t>(n);
    width_ = width;
}

void Cell::set_continuation() {
    bytes_.fill(0);
    length_ = 0;
    width_ = 0;
}

// Joins a zero-width mark to the cell's character and keeps its width. Returns false, changing
// nothing, when the cell has no text or the result would pass max_symbol_bytes.
bool Cell::append_mark(std::string_view mark) {
    if (length_ == 0 || length_ + mark.size() > max_symbol_bytes) return false;
    // A copy, since symbol() can point into bytes_, which set_symbol clears before it copies its
    // argument.
    std::string marked(symbol());
    marked += mark;
    set_symbol(marked, width_);
    return true;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::reset() {
    for (std::size_t row = 0; row < touched_.size(); ++row) {
        Cell* const line = cells_.data() + row * area_.width;
        // The mask is zeroed as it is read, and only cells in its marked chunks are blanked; the
        // others are blank already.
        for_each_run(std::exchange(touched_[row], 0), chunk_, area_.width, [&](std::uint16_t first, std::uint16_t last) {
            for (std::uint16_t col = first; col < last; ++col) line[col].reset();
        });
    }
}

void Buffer::resize(Rect area) {
    area_ = area;
    // Columns per mask bit, rounded up so that 64 bits cover a row: 200 columns give (200 + 63) /
    // 64 = 4, thus 50 bits in use. A width of 0 still gets 1.
    chunk_ = static_cast<std::uint16_t>(std::max(1, (area.width + 63) / 64));
    cells_.assign(area.area(), Cell{});
    touched_.assign(area.height, 0);
}

// Keeps the wide-character pairs whole: writing over either half of one
// turns its other half into a space.
void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width,
                 const Style& style) {
    // Nothing is clipped here: x and, for width 2, x + 1 must already lie inside the area.
    const std::size_t i = index(x, y);
    const std::uint16_t right = area_.right();
    // The cell, its wide neighbours' other halves and its own.
    touch(y, x > area_.x ? static_cast<std::uint16_t>(x - 1) : x, std::uint32_t{x} + width + 1);
    if (cells_[i].is_continuation() && x > area_.x) cells_[i - 1].set_symbol(" ", 1);
    const std::uint16_t last = static_cast<std::uint16_t>(x + width - 1);
    // A wide character starting in the last overwritten cell loses its left half. Writing width 2
    // at column 5 over one at 6 and 7: last is 6, and column 7 becomes a space.
    if (last + 1 < right && cells_[i + width - 1].width() == 2) cells_[i + width].set_symbol(" ", 1);
    cells_[i].set_symbol(symbol, width);
    cells_[i].set_style(style);
    if (width == 2) {
        Cell& half = cells_[i + 1];
        half.set_continuation();
        half.fg = cells_[i].fg;
        half.bg = cells_[i].bg;
        half.modifiers = cells_[i].modifiers;
    }
}

// Before a run of n narrow cells from x: a wide character cut at either end
// becomes a space, as put() for each cell in turn would leave it (within the
// run every cell is overwritten anyway). The run's first cell.
[[gnu::always_inline]] inline Cell* Buffer::open_run(std::uint16_t x, std::uint16_t y, std::size_t n) {
    const std::size_t i = index(x, y);
    touch(y, x > area_.x ? static_cast<std::uint16_t>(x - 1) : x, std::uint32_t{x} + static_cast<std::uint32_t>(n) + 1);
    if (cells_[i].is_continuation() && x > area_.x) cells_[i - 1].set_symbol(" ", 1);
    // n must be at least 1 and the run must end inside the row, as cells_[i + n - 1] is taken for
    // its last cell.
    if (x + n < area_.right() && cells_[i + n - 1].width() == 2) cells_[i + n].set_symbol(" ", 1);
    return cells_.data() + i;
}

// As put(x + i, y, run[i], 1, style) for each character of the run in turn.
void Buffer::put_ascii(std::uint16_t x, std::uint16_t y, std::string_view run, const Style& style) {
    Cell* const first = open_run(x, y, run.size());
    // The style's parts read once, and a loop for each pair of colours it
    // sets or leaves: this runs for most of a frame's cells.
    const Modifier keep = ~style.sub, add = style.add;
    const auto draw = [&](auto with_fg, auto with_bg, Color fg, Color bg) {
        Cell* cell = first;
        for (const char c : run) {
            cell->set_ascii(c);
            if constexpr (decltype(with_fg)::value) cell->fg = fg;
            if constexpr (decltype(with_bg)::value) cell->bg = bg;
            cell->modifiers = (cell->modifiers & keep) | add;
            ++cell;
        }
    };
    using yes = std::true_type;
    using no = std::false_type;
    const Color fg = style.fg.value_or(Color{}), bg = style.bg.value_or(Color{});
    if (style.fg && style.bg) {
        draw(yes{}, yes{}, fg, bg);
    } else if (style.fg) {
        draw(yes{}, no{}, fg, bg);
    } else if (style.bg) {
        draw(no{}, yes{}, fg, bg);
    } else {
        draw(no{}, no{}, fg, bg);
    }
}

// As put(x + i, y, symbol, 1, style) for i below n, where `shape` holds the
// symbol's bytes, laid out once.
void Buffer::put_repeated(std::uint16_t x, std::uint16_t y, std::size_t n, const Cell& shape, const Style& style) {
    const Style patch = style;
    Cell* cell = open_run(x, y, n);
    for (std::size_t k = 0; k < n; ++k, ++cell) {
        cell->take_symbol(shape);
        cell->set_style(patch);
    }
}

// Draws until the text or the columns run out and returns the column after the last one drawn. A
// start outside the area draws nothing and returns x.
std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_width) {
    if (!area_.contains(x, y)) return x;
    // The first column not to draw in, summed in 32 bits because x plus max_width can pass 65535.
    // From 70 with max_width 20 and a right edge of 80, it is 80.
    const std::uint16_t end = static_cast<std::uint16_t>(std::min<std::uint32_t>(area_.right(), std::uint32_t{x} + max_width));
    std::uint16_t col = x;
    // Starts as none in each call, so a mark that opens the text is dropped and does not join what
    // an earlier call drew.
    std::size_t last_drawn = static_cast<std::size_t>(-1);  // cell that takes zero-width marks
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (is_printable_ascii(byte)) {
            // A run of them, as far as the columns go, drawn in one go.
            if (col >= end) break;
            const std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(end - col), text.size() - pos);
            std::size_t n = 1;
            while (n < most && is_printable_ascii(static_cast<unsigned char>(text[pos + n]))) ++n;
            put_ascii(col, y, text.substr(pos, n), style);
            last_drawn = index(static_cast<std::uint16_t>(col + n - 1), y);
            col = static_cast<std::uint16_t>(col + n);
            pos += n;
            continue;
        }
        std::string_view symbol = replacement;
        int width = 1;
        const unitext::Step step = unitext::step_at(text, pos);
        if (step.valid && !is_control(step.value)) {
            symbol = text.substr(pos, step.size);
            width = unitext::char_width(step.value);
        }
        pos += step.size;
        // Tested before the check for a full row, so that a mark after the character in the last
        // column still joins it.
        if (width == 0) {
            if (last_drawn != static_cast<std::size_t>(-1)) cells_[last_drawn].append_mark(symbol);
            continue;
        }
        if (col >= end) break;
        // Half a wide character cannot be shown: with end 80 and col 79 the last column gets a
        // space and drawing stops.
        if (width == 2 && col + 1 >= end) {
            put(col, y, " ", 1, style);
            ++col;
            break;
        }
        put(col, y, symbol, static_cast<std::uint8_t>(width), style);
        last_drawn = index(col, y);
        col = static_cast<std::uint16_t>(col + width);
    }
    return col;
}

void Buffer::fill(const Rect& area, std::string_view symbol, const Style& style) {
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    bool narrow = false;  // one character of width 1 and nothing after it
    if (!symbol.empty()) {
        const auto byte = static_cast<unsigned char>(symbol[0]);
        if (byte >= 0x20 && byte < 0x7F) {
            narrow = symbol.size() == 1;
        } else {
            const unitext::Step step = unitext::step_at(symbol, 0);
            narrow = step.valid && step.size == symbol.size() && !is_control(step.value) &&
                     unitext::char_width(step.value) == 1;
        }
    }
    Cell shape;
    if (narrow) shape.set_symbol(symbol, 1);
    if (narrow && r.width == 1) {
        // A column (a border's side): the same chunks on every row, each
        // cell as put_repeated(r.x, y, 1, ...) would leave it.
        const std::uint16_t x = r.x;
        const std::uint64_t chunks = chunks_of(x > area_.x ? static_cast<std::uint16_t>(x - 1) : x, std::uint32_t{x} + 2);
        const bool right_neighbour = x + 1u < area_.right();
        const Style patch = style;
        for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
            touched_[y - area_.y] |= chunks;
            const std::size_t i = index(x, y);
            if (cells_[i].is_continuation() && x > area_.x) cells_[i - 1].set_symbol(" ", 1);
            if (right_neighbour && cells_[i].width() == 2) cells_[i + 1].set_symbol(" ", 1);
            cells_[i].take_symbol(shape);
            cells_[i].set_style(patch);
        }
        return;
    }
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        if (narrow) {
            put_repeated(r.x, y, r.width, shape, style);
            continue;
        }
        // One column per call: of "ab" each cell gets the "a", a wide character becomes a space, a
        // letter with a combining mark keeps it, and an empty symbol draws nothing.
        for (std::uint16_t x = r.x; x < r.right(); ++x) set_string(x, y, symbol, style, 1);
    }
}

std::uint16_t Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::uint16_t max_width) {
    return set_string(x, y, span.content, span.style, max_width);
}

// The spans share max_width: with 10 allowed, spans of 4 and 8 columns leave 6 and then 0, the
// second one clipped. The line's alignment is not looked at; the caller picks x.
std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
    std::uint16_t col = x;
    std::uint32_t left = max_width;
    for (const Span& span : line.spans) {
        if (left == 0) break;
        const std::uint16_t next =
            set_string(col, y, span.content, line.style.patch(span.style), static_cast<std::uint16_t>(left));
        left -= std::min<std::uint32_t>(left, static_cast<std::uint32_t>(next - col));
        col = next;
    }
    return col;
}

void Buffer::set_style(const Rect& area, const Style& style) {
    const Rect r = area.intersection(area_);
    // A style that sets nothing changes no cell (a block's or a paragraph's
    // usual one): the area stays as untouched as it was.
    if (r.empty() || (!style.fg && !style.bg && style.add == Modifier::None && style.sub == Modifier::None)) return;
    const Style patch = style;  // a copy the cells cannot alias, read once
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        touch(y, r.x, r.right());
        Cell* const line = cells_.data() + index(r.x, y);
        for (std::uint16_t i = 0; i < r.width; ++i) line[i].set_style(patch);
    }
}

void Buffer::blank(const Rect& area) {
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        // A cut wide character's other half turns into a space.
        touch(y, r.x > area_.x ? static_cast<std::uint16_t>(r.x - 1) : r.x, std::uint32_t{r.right()} + 1);
        // Has to come before the loop, whose reset wipes the sign that the first cell is a right
        // half. The later test reads a cell outside the area.
        if (r.x > area_.x && cells_[index(r.x, y)].is_continuation()) cells_[index(r.x - 1, y)].set_symbol(" ", 1);
        for (std::uint16_t x = r.x; x < r.right(); ++x) cells_[index(x, y)].reset();
        if (r.right() < area_.right() && cells_[index(r.right(), y)].is_continuation()) {
            cells_[index(r.right(), y)].set_symbol(" ", 1);
        }
    }
}

// Spares a drawing when the key, the buffer's area and the cells beneath match those recorded
// before the kept one: its result is laid down and true returned. On false the present state is
// recorded for the drawing to come. The key has to stand for everything else the drawing depends
// on.
bool DrawMemo::replay(Buffer& buffer, const Rect& area, std::string_view key) {
    const Rect& whole = buffer.area();
    const Rect rows = area.intersection(whole);
    // Two more columns on either side, within the buffer, since drawing at an edge can turn half
    // of a wide character outside it into a space. Columns 10 to 29 become 8 to 31. In int, a
    // small x does not wrap.
    const std::uint16_t from = static_cast<std::uint16_t>(std::max<int>(whole.x, rows.x - 2));
    const std::uint16_t to = static_cast<std::uint16_t>(std::min<int>(whole.right(), rows.right() + 2));
    const Rect kept = rows.empty() ? Rect{} : Rect{from, rows.y, static_cast<std::uint16_t>(to - from), rows.height};
    const std::size_t n = kept.width;
    const auto line = [&](std::uint16_t y) {
        return buffer.cells().data() + static_cast<std::size_t>(y - whole.y) * whole.width + (kept.x - whole.x);
    };
    // Only the touched chunks are read and laid: the others are blank.
    const auto each_run = [&](std::uint64_t chunks, auto&& f) {
        Buffer::for_each_run(chunks, buffer.chunk_width(), whole.width, [&](std::uint16_t first, std::uint16_t last) {
            // Runs count from the buffer's left edge; this cuts them to the kept columns and
            // counts from there. Columns 0 to 39 with 8 to 31 kept become offset 0, count 24.
            const std::uint16_t lo = std::max<std::uint16_t>(first, static_cast<std::uint16_t>(kept.x - whole.x));
            const std::uint16_t hi = std::min<std::uint16_t>(last, static_cast<std::uint16_t>(kept.right() - whole.x));
            if (lo < hi) f(static_cast<std::size_t>(lo - (kept.x - whole.x)), static_cast<std::size_t>(hi - lo));
        });
    };
    bool same = valid_ && buffer_area_ == whole && kept_ == kept && key_ == key;
    for (std::uint16_t y = kept.y; same && y < kept.bottom(); ++y) {
        const std::size_t row = y - kept.y;
        const std::uint64_t touched = buffer.touched(static_cast<std::uint16_t>(y - whole.y));
        // The mask covers the whole row, so a write beyond the kept columns can also cause a miss.
        same = touched_before_[row] == touched;
        each_run(touched, [&](std::size_t at, std::size_t count) {
            same = same && std::memcmp(static_cast<const void*>(line(y) + at),
                                       static_cast<const void*>(before_.data() + row * n + at), count * sizeof(Cell)) == 0;
        });
    }
    if (same) {
        for (std::uint16_t y = kept.y; y < kept.bottom(); ++y) {
            const std::size_t row = y - kept.y;
            each_run(touched_after_[row], [&](std::size_t at, std::size_t count) {
                buffer.put_cells(static_cast<std::uint16_t>(kept.x + at), y, after_.data() + row * n + at, count, 0);
            });
            buffer.put_cells(kept.x, y, nullptr, 0, touched_after_[row]);
        }
        return true;
    }
    // Stays false until keep() runs, so a drawing that is given up halfway is not replayed.
    valid_ = false;
    key_.assign(key);
    buffer_area_ = whole;
    kept_ = kept;
    before_.clear();
    touched_before_.clear();
    for (std::uint16_t y = kept.y; y < kept.bottom(); ++y) {
        before_.insert(before_.end(), line(y), line(y) + n);
        touched_before_.push_back(buffer.touched(static_cast<std::uint16_t>(y - whole.y)));
    }
    return false;
}

// Records the result of the drawing that followed a failed replay(). It must run before anything
// else draws over the kept columns, or that would be replayed too.
void DrawMemo::keep(const Buffer& buffer) {
    const Rect& whole = buffer.area();
    if (!(whole == buffer_area_)) return;  // drawn into another buffer: kept no more
    const std::size_t n = kept_.width;
    after_.clear();
    touched_after_.clear();
    for (std::uint16_t y = kept_.y; y < kept_.bottom(); ++y) {
        const Cell* line = buffer.cells().data() + static_cast<std::size_t>(y - whole.y) * whole.width + (kept_.x - whole.x);
        after_.insert(after_.end(), line, line + n);
        touched_after_.push_back(buffer.touched(static_cast<std::uint16_t>(y - whole.y)));
    }
    valid_ = true;
}

std::vector<std::string> Buffer::lines() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint16_t row = 0; row < area_.height; ++row) {
        std::string line;
        for (std::uint16_t col = 0; col < area_.width; ++col) {
            line += cells_[static_cast<std::size_t>(row) * area_.width + col].symbol();
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace tuikit
