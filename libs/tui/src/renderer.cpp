#include "tuikit/renderer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tuikit {
namespace {

void append_number(std::string& out, unsigned value) {
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    out.append(digits, end);
}

// SGR parameters of a colour: 30 (foreground) or 40 (background) based.
void append_color(std::string& out, const Color& c, unsigned base) {
    switch (c.kind) {
    case Color::Kind::Default: append_number(out, base + 9); return;
    case Color::Kind::Named: {
        const unsigned n = c.r;
        append_number(out, n < 8 ? base + n : base + 60 + (n - 8));
        return;
    }
    case Color::Kind::Rgb:
        append_number(out, base + 8);
        out += ";2;";
        append_number(out, c.r);
        out += ';';
        append_number(out, c.g);
        out += ';';
        append_number(out, c.b);
        return;
    }
}

void separate(std::string& params) {
    if (!params.empty()) params += ';';
}

void append_modifiers(std::string& params, Modifier m) {
    if (has(m, Modifier::Bold)) separate(params), params += '1';
    if (has(m, Modifier::Dim)) separate(params), params += '2';
    if (has(m, Modifier::Reversed)) separate(params), params += '7';
}

}  // namespace

void Renderer::forget() {
    pen_known_ = false;
    cursor_known_ = false;
}

void Renderer::move_to(std::uint16_t x, std::uint16_t y, std::string& out) {
    if (cursor_known_ && cursor_x_ == x && cursor_y_ == y) return;
    std::string best = "\x1b[";
    if (x == 0 && y == 0) {
        best += 'H';
    } else {
        append_number(best, y + 1u);
        if (x > 0) {
            best += ';';
            append_number(best, x + 1u);
        }
        best += 'H';
    }
    if (cursor_known_) {
        const auto consider = [&](std::string candidate) {
            if (candidate.size() < best.size()) best = std::move(candidate);
        };
        const auto relative = [](unsigned n, char final_byte) {
            std::string s = "\x1b[";
            if (n > 1) append_number(s, n);
            s += final_byte;
            return s;
        };
        if (y == cursor_y_) {
            if (x == 0) consider("\r");
            if (x > cursor_x_) consider(relative(x - cursor_x_, 'C'));
            if (x < cursor_x_) consider(relative(cursor_x_ - x, 'D'));
        } else if (x == cursor_x_) {
            consider(y > cursor_y_ ? relative(y - cursor_y_, 'B') : relative(cursor_y_ - y, 'A'));
        } else if (x == 0 && y == cursor_y_ + 1) {
            consider("\r\n");
        }
    }
    out += best;
    cursor_x_ = x;
    cursor_y_ = y;
    cursor_known_ = true;
}

void Renderer::use_style(const Cell& cell, std::string& out) {
    if (pen_known_ && pen_.fg == cell.fg && pen_.bg == cell.bg && pen_.modifiers == cell.modifiers) return;

    // From nothing: reset, then everything the cell needs.
    std::string full = "0";
    append_modifiers(full, cell.modifiers);
    if (!cell.fg.is_default()) full += ';', append_color(full, cell.fg, 30);
    if (!cell.bg.is_default()) full += ';', append_color(full, cell.bg, 40);

    std::string params = full;
    if (pen_known_) {
        // From the pen: only what changes. Bold and dim share one "off" (22).
        std::string step;
        const Modifier removed = pen_.modifiers & ~cell.modifiers;
        Modifier added = cell.modifiers & ~pen_.modifiers;
        if (has(removed, Modifier::Bold) || has(removed, Modifier::Dim)) {
            step += "22";
            added = added | (cell.modifiers & (Modifier::Bold | Modifier::Dim));
        }
        if (has(removed, Modifier::Reversed)) separate(step), step += "27";
        append_modifiers(step, added);
        if (!(pen_.fg == cell.fg)) separate(step), append_color(step, cell.fg, 30);
        if (!(pen_.bg == cell.bg)) separate(step), append_color(step, cell.bg, 40);
        if (step.size() < params.size()) params = std::move(step);
    }
    out += "\x1b[";
    out += params;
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
    const Cell blank;
    const std::vector<Cell>& cells = next.cells();
    for (std::uint16_t row = 0; row < area.height; ++row) {
        const std::size_t base = static_cast<std::size_t>(row) * area.width;
        // Outside what either frame drew on the row both are blank: only
        // those columns can differ, and none do when their bytes are equal.
        Buffer::Touched range = next.touched(row);
        if (shown) {
            const Buffer::Touched before = shown->touched(row);
            if (range.first == range.last) {
                range = before;
            } else if (before.first != before.last) {
                range = Buffer::Touched{std::min(range.first, before.first), std::max(range.last, before.last)};
            }
        }
        if (range.first == range.last) continue;
        if (shown && std::memcmp(cells.data() + base + range.first, shown->cells().data() + base + range.first,
                                 static_cast<std::size_t>(range.last - range.first) * sizeof(Cell)) == 0) {
            continue;
        }
        for (std::uint16_t col = range.first; col < range.last;) {
            const Cell& cell = cells[base + col];
            if (cell.is_continuation()) {
                ++col;
                continue;
            }
            const Cell& before = shown ? shown->cells()[base + col] : blank;
            if (cell == before) {
                ++col;
                continue;
            }
            move_to(col, row, out);
            use_style(cell, out);
            out += cell.symbol();
            col = static_cast<std::uint16_t>(col + cell.width());
            cursor_x_ = col;
            // At the right edge the terminal waits to wrap: a relative move
            // from there means different things to different terminals.
            if (col >= width_) cursor_known_ = false;
        }
    }
}

}  // namespace tuikit
