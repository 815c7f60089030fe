#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "window/tracker.hpp"

namespace parlox::window {

// Talks the i3-compatible IPC of sway on the socket SWAYSOCK names; every
// operation opens its own connection and closes it before returning.
class SwayTracker final : public WindowTracker {
public:
    SwayTracker(std::string socket_path, std::chrono::milliseconds limit)
        : socket_(std::move(socket_path)), limit_(limit) {}
    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;

private:
    std::string socket_;
    std::chrono::milliseconds limit_;
};

}  // namespace parlox::window
