// Turns frames into terminal bytes. It remembers the pen (colours and
// modifiers) and the cursor the terminal was left with, writes only the cells
// that differ from the frame on screen, and picks the shortest cursor moves
// and SGR changes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tuikit/buffer.hpp"

namespace tuikit {

class Renderer {
public:
    // Appends to `out` what turns a screen showing `shown` into `next`. With
    // no `shown`, or one of another size, the screen is cleared and painted
    // whole.
    void render(const Buffer* shown, const Buffer& next, std::string& out);
    // The terminal's pen and cursor are unknown again (another program used
    // it, or it was reset).
    void forget();

private:
    void move_to(std::uint16_t x, std::uint16_t y, std::string& out);
    void use_style(const Cell& cell, std::string& out);

    struct Pen {
        Color fg;
        Color bg;
        Modifier modifiers = Modifier::None;
        // Compared as words: this runs for every cell that changed.
        bool same_as(const Cell& cell) const {
            return word(fg) == word(cell.fg) && word(bg) == word(cell.bg) && modifiers == cell.modifiers;
        }
        static_assert(sizeof(Color) == 4 && std::has_unique_object_representations_v<Color>);
        static std::uint32_t word(const Color& c) {
            std::uint32_t w;
            std::memcpy(&w, &c, sizeof w);
            return w;
        }
    };
    Pen pen_;
    bool pen_known_ = false;
    std::uint16_t cursor_x_ = 0;
    std::uint16_t cursor_y_ = 0;
    bool cursor_known_ = false;
    std::uint16_t width_ = 0;
};

}  // namespace tuikit
