#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/json_reader.hpp"
#include "window/tracker.hpp"

namespace parlox::window {

// hyprctl's "activewindow -j" answer: the fields the tracker reads.
struct HyprctlActiveWindow {
    std::string address;
    std::string window_class;  // "class"; empty when absent
};

// An object with a required `address` and an optional `class` (other keys
// ignored, a key given twice refused), or the same two as an array.
std::expected<HyprctlActiveWindow, json::Error> parse_hyprctl_active_window(std::string_view text);

// Runs `hyprctl` for every operation; holds nothing between calls.
class HyprlandTracker final : public WindowTracker {
public:
    HyprlandTracker(std::string hyprctl, std::chrono::milliseconds limit)
        : hyprctl_(std::move(hyprctl)), limit_(limit) {}
    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;

private:
    std::string hyprctl_;
    std::chrono::milliseconds limit_;
};

}  // namespace parlox::window
