#include "tuikit/terminal.hpp"

#include <utility>

namespace tuikit {

std::expected<void, Error> Terminal::draw(const std::function<void(Buffer&)>& frame) {
    const auto size = backend_.size();
    if (!size) return std::unexpected(size.error());
    const Rect area{0, 0, size->width, size->height};
    if (next_.area() == area) {
        next_.reset();
    } else {
        next_.resize(area);
    }
    frame(next_);
    const bool whole = repaint_ || !(shown_.area() == area);
    if (auto shown = backend_.present(whole ? nullptr : &shown_, next_); !shown) {
        repaint_ = true;  // what the screen shows is not known any more
        return shown;
    }
    std::swap(shown_, next_);
    // Blanked now, with the frame already out, rather than on the next
    // frame's way to the screen.
    next_.reset();
    repaint_ = false;
    return {};
}

}  // namespace tuikit
