// A back end with the frame on screen and the one being drawn.
#pragma once

#include <expected>
#include <functional>

#include "tuikit/backend.hpp"

namespace tuikit {

class Terminal {
public:
    explicit Terminal(Backend& backend) : backend_(backend) {}

    Backend& backend() { return backend_; }
    // Draws one frame at the back end's current size and shows it: only what
    // changed, unless the size changed or clear() was called.
    std::expected<void, Error> draw(const std::function<void(Buffer&)>& frame);
    // The next frame is painted whole (after another program used the screen).
    void clear() { repaint_ = true; }
    // The size of the last frame drawn.
    Size size() const { return Size{shown_.area().width, shown_.area().height}; }

private:
    Backend& backend_;
    Buffer shown_;
    Buffer next_;
    bool repaint_ = true;
};

}  // namespace tuikit
