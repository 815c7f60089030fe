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
    // A window another client mapped at the top, by the class part of its
    // WM_CLASS ("XTerm"); none while there is none.
    std::optional<std::uint32_t> find_by_class(const std::string& window_class);
    // The keyboard's focus on `window`, and _NET_ACTIVE_WINDOW naming it.
    void focus(std::uint32_t window);
    std::uint32_t input_focus();

private:
    xcb_connection_t* c_;
    std::uint32_t root_ = 0;
    std::uint32_t active_ = 0;
};

}  // namespace parlox::testing
