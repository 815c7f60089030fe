#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_reader.hpp"
#include "window/tracker.hpp"

namespace parlox::window {

// One window as `niri msg --json focused-window` reports it.
struct NiriFocusedWindow {
    std::uint64_t id = 0;
    std::optional<std::string> app_id;
};

// The reply, bare or inside {"Ok": {"FocusedWindow": ...}}; anything else
// (null included) fails with serde's untagged-enum message.
std::expected<NiriFocusedWindow, json::Error> parse_niri_focused_window(std::string_view text);

// Runs `niri` (with the daemon's environment, NIRI_SOCKET included) for every
// operation; holds nothing between calls.
class NiriTracker final : public WindowTracker {
public:
    NiriTracker(std::string niri, std::chrono::milliseconds limit) : niri_(std::move(niri)), limit_(limit) {}
    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;

    Result<NiriFocusedWindow> query_niri_focused_window();

private:
    std::string niri_;
    std::chrono::milliseconds limit_;
};

}  // namespace parlox::window
