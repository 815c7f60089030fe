#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace parlox::testing {

// Plays the window manager on an X server that has none: maps windows and
// keeps _NET_ACTIVE_WINDOW and WM_CLASS itself. Every call waits until the
// server has done it.
class XWindowManager {
public:
    explicit XWindowManager(const std::string& display);
    ~XWindowManager();
    XWindowManager(const XWindowManager&) = delete;
    XWindowManager& operator=(const XWindowManager&) = delete;

    std::uint32_t map_window();
    void destroy(std::uint32_t window);
    void set_wm_class(std::uint32_t window, const std::string& bytes);
    // None deletes the property.
    void set_active(std::optional<std::uint32_t> window);
    std::uint32_t input_focus();

private:
    xcb_connection_t* c_;
    std::uint32_t root_ = 0;
    std::uint32_t active_ = 0;
};

}  // namespace parlox::testing
