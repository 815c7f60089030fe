#pragma once

#include "window/tracker.hpp"

namespace parlox::window {

// Where no desktop could be recognised: every window is "noop" and nothing
// is ever focused or classed.
class NoopTracker final : public WindowTracker {
public:
    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;
    bool can_move_focus() const override { return false; }
};

}  // namespace parlox::window
