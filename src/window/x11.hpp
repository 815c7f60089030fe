#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "window/tracker.hpp"

struct xcb_connection_t;

namespace parlox::window {

// The active window as the window manager keeps it in _NET_ACTIVE_WINDOW, on
// one X connection made at creation and kept (never reconnected).
class X11Tracker final : public WindowTracker {
public:
    X11Tracker(xcb_connection_t* conn, std::uint32_t root, std::uint32_t net_active_window,
               std::chrono::milliseconds limit);
    ~X11Tracker() override;
    X11Tracker(const X11Tracker&) = delete;
    X11Tracker& operator=(const X11Tracker&) = delete;

    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;

    // The window id in _NET_ACTIVE_WINDOW; 0 (the root) is an error.
    Result<std::uint32_t> active_window();

private:
    xcb_connection_t* conn_;
    std::uint32_t root_;
    std::uint32_t net_active_window_;
    std::chrono::milliseconds limit_;
    // One request and its reply at a time, so that a reply is read by the
    // caller that waits for it; taking it counts against the time limit.
    std::timed_mutex exchange_;
};

// Connects to `display` (DISPLAY's value; none fails), takes the root of the
// screen it names and interns _NET_ACTIVE_WINDOW.
Result<std::unique_ptr<X11Tracker>> new_x11_tracker(const std::optional<std::string>& display,
                                                    std::chrono::milliseconds limit = kTrackerTimeLimit);

// WM_CLASS's text: cut at the first zero byte, read lossily, trimmed; none when empty.
std::optional<std::string> wm_class_text(std::string_view bytes);

}  // namespace parlox::window
