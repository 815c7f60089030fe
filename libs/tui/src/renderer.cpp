#include "tuikit/renderer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tuikit {
namespace {

// SGR parameters gathered on the stack: the longest (three modifiers and two
// RGB colours) is well under its room.
class Params {
public:
    void add(char c) { data_[size_++] = c; }
    void add(std::string_view text) {
        std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void number(unsigned value) {
        const auto [end, ec] = std::to_chars(data_ + size_, data_ + sizeof data_, value);
        (void)ec;
        size_ = static_cast<std::size_t>(end - data_);
    }
    // A ';' before anything that follows something.
    void separate() {
        if (size_ > 0) add(';');
    }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    char data_[64];
    std::size_t size_ = 0;
};

std::size_t digits_of(unsigned value) {
    std::size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// SGR parameters of a colour: 30 (foreground) or 40 (background) based.
void append_color(Params& out, const Color& c, unsigned base) {
    switch (c.kind) {
    case Color::Kind::Default: out.number(base + 9); return;
    case Color::Kind::Named: {
        const unsigned n = c.r;
        out.number(n < 8 ? base + n : base + 60 + (n - 8));
        return;
    }
    case Color::Kind::Rgb:
        out.number(base + 8);
        out.add(";2;");
        out.number(c.r);
        out.add(';');
        out.number(c.g);
        out.add(';');
        out.number(c.b);
        return;
    }
}

void append_modifiers(Params& params, Modifier m) {
    if (has(m, Modifier::Bold)) params.separate(), params.add('1');
    if (has(m, Modifier::Dim)) params.separate(), params.add('2');
    if (has(m, Modifier::Reversed)) params.separate(), params.add('7');
}

}  // namespace

void Renderer::forget() {
    pen_known_ = false;
    cursor_known_ = false;
}

void Renderer::move_to(std::uint16_t x, std::uint16_t y, std::string& out) {
    if (cursor_known_ && cursor_x_ == x && cursor_y_ == y) return;
    // The absolute move, then each relative one that is shorter than the
    // best so far, by length alone.
    enum class Move : std::uint8_t { Absolute, Return, Right, Left, Down, Up, NextLine };
    Move best = Move::Absolute;
    unsigned count = 0;
    std::size_t best_size = x == 0 && y == 0 ? 3 : 3 + digits_of(y + 1u) + (x > 0 ? 1 + digits_of(x + 1u) : 0);
    if (cursor_known_) {
        const auto consider = [&](Move move, unsigned n) {
            std::size_t size = 2;  // "\r\n"
            if (move == Move::Return) size = 1;
            if (move != Move::Return && move != Move::NextLine) size = 3 + (n > 1 ? digits_of(n) : 0);
            if (size < best_size) {
                best = move;
                best_size = size;
                count = n;
            }
        };
        if (y == cursor_y_) {
            if (x == 0) consider(Move::Return, 0);
            if (x > cursor_x_) consider(Move::Right, x - cursor_x_);
            if (x < cursor_x_) consider(Move::Left, cursor_x_ - x);
        } else if (x == cursor_x_) {
            if (y > cursor_y_) {
                consider(Move::Down, y - cursor_y_);
            } else {
                consider(Move::Up, cursor_y_ - y);
            }
        } else if (x == 0 && y == cursor_y_ + 1) {
            consider(Move::NextLine, 0);
        }
    }
    // Laid out on the stack and appended once: the longest is "\x1b[65536;65536H".
    char seq[16];
    char* at = seq;
    const auto number = [&](unsigned value) { at = std::to_chars(at, seq + sizeof seq, value).ptr; };
    const auto relative = [&](char final_byte) {
        *at++ = '\x1b';
        *at++ = '[';
        if (count > 1) number(count);
        *at++ = final_byte;
    };
    switch (best) {
    case Move::Absolute:
        *at++ = '\x1b';
        *at++ = '[';
        if (x != 0 || y != 0) {
            number(y + 1u);
            if (x > 0) {
                *at++ = ';';
                number(x + 1u);
            }
        }
        *at++ = 'H';
        break;
    case Move::Return: *at++ = '\r'; break;
    case Move::NextLine:
        *at++ = '\r';
        *at++ = '\n';
        break;
    case Move::Right: relative('C'); break;
    case Move::Left: relative('D'); break;
    case Move::Down: relative('B'); break;
    case Move::Up: relative('A'); break;
    }
    out.append(seq, static_cast<std::size_t>(at - seq));
    cursor_x_ = x;
    cursor_y_ = y;
    cursor_known_ = true;
}

void Renderer::use_style(const Cell& cell, std::string& out) {
    if (pen_known_ && pen_.same_as(cell)) return;

    // From nothing: reset, then everything the cell needs.
    Params full;
    full.add('0');
    append_modifiers(full, cell.modifiers);
    if (!cell.fg.is_default()) full.add(';'), append_color(full, cell.fg, 30);
    if (!cell.bg.is_default()) full.add(';'), append_color(full, cell.bg, 40);

    const Params* params = &full;
    Params step;
    if (pen_known_) {
        // From the pen: only what changes. Bold and dim share one "off" (22).
        const Modifier removed = pen_.modifiers & ~cell.modifiers;
        Modifier added = cell.modifiers & ~pen_.modifiers;
        if (has(removed, Modifier::Bold) || has(removed, Modifier::Dim)) {
            step.add("22");
            added = added | (cell.modifiers & (Modifier::Bold | Modifier::Dim));
        }
        if (has(removed, Modifier::Reversed)) step.separate(), step.add("27");
        append_modifiers(step, added);
        if (!(pen_.fg == cell.fg)) step.separate(), append_color(step, cell.fg, 30);
        if (!(pen_.bg == cell.bg)) step.separate(), append_color(step, cell.bg, 40);
        if (step.size() < full.size()) params = &step;
    }
    out += "\x1b[";
    out += params->view();
    out += 'm';
    pen_ = Pen{cell.fg, cell.bg, cell.modifiers};
    pen_known_ = true;
}

void Renderer::render(const Buffer* shown, const Buffer& next, std::string& out) {
    const Rect area = next.area();
    if (!shown || !(shown->area() == area)) {
        // A known pen first, so that the clear paints the default background.
        out += "\x1b[0m\x1b[H\x1b[2J";
        pen_ = Pen{};
        pen_known_ = true;
        cursor_x_ = 0;
        cursor_y_ = 0;
        cursor_known_ = true;
        shown = nullptr;
    }
    width_ = area.width;
    static constexpr Cell blank;
    const Cell* const now_cells = next.cells().data();
    const Cell* const was_cells = shown ? shown->cells().data() : nullptr;
    for (std::uint16_t row = 0; row < area.height; ++row) {
        const std::size_t base = static_cast<std::size_t>(row) * area.width;
        const Cell* const now = now_cells + base;
        const Cell* const was = was_cells ? was_cells + base : nullptr;
        // Outside what either frame drew on the row both are blank: only
        // those columns can differ, and none do where their bytes are equal.
        const std::uint64_t chunks = next.touched(row) | (shown ? shown->touched(row) : 0);
        Buffer::for_each_run(chunks, next.chunk_width(), area.width, [&](std::uint16_t first, std::uint16_t last) {
            if (was && std::memcmp(now + first, was + first, static_cast<std::size_t>(last - first) * sizeof(Cell)) == 0) {
                return;
            }
            for (std::uint16_t col = first;;) {
                // Past the cells that stay as they are, in one tight loop.
                if (was) {
                    while (col < last && now[col] == was[col]) ++col;
                } else {
                    while (col < last && now[col] == blank) ++col;
                }
                if (col >= last) break;
                const Cell& cell = now[col];
                if (cell.is_continuation()) {
                    ++col;
                    continue;
                }
                if (!(cursor_known_ && cursor_x_ == col && cursor_y_ == row)) move_to(col, row, out);
                if (!pen_known_ || !pen_.same_as(cell)) use_style(cell, out);
                if (const std::string_view symbol = cell.symbol(); symbol.size() == 1) {
                    out.push_back(symbol[0]);
                } else {
                    out.append(symbol);
                }
                col = static_cast<std::uint16_t>(col + cell.width());
                cursor_x_ = col;
                // At the right edge the terminal waits to wrap: a relative move
                // from there means different things to different terminals.
                if (col >= width_) cursor_known_ = false;
            }
        });
    }
}

}  // namespace tuikit
