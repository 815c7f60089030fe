// A test's own X connection for reading back what the overlay windows set:
// properties, attributes, geometry, SHAPE regions and window contents.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "overlay/x11/common.hpp"

struct xcb_connection_t;

namespace parlox::overlay::testing {

class XProbe {
public:
    explicit XProbe(const std::string& display);
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    std::uint32_t root() const { return root_; }
    std::uint32_t atom(const std::string& name);
    std::string atom_name(std::uint32_t atom);

    // The root's child named `name` (WM_NAME), once one exists.
    std::optional<std::uint32_t> find_window(const std::string& name,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Once no child of the root is named `name`: the server closes a window
    // of a client that left only when it reads the end of its connection.
    bool wait_no_window(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Property {
        std::uint32_t type = 0;
        std::uint8_t format = 0;
        std::string bytes;
        std::vector<std::uint32_t> words() const;
    };
    std::optional<Property> property(std::uint32_t window, const std::string& name);

    struct Attributes {
        bool override_redirect = false;
        bool viewable = false;
        std::uint32_t visual = 0;
    };
    Attributes attributes(std::uint32_t window);
    // Waits until the window is (or is no longer) viewable.
    bool wait_viewable(std::uint32_t window, bool viewable, std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct Geometry {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t depth = 0;
    };
    Geometry geometry(std::uint32_t window);

    // The region's rectangles; kind 0 bounding, 2 input.
    std::vector<x11::ShapeRect> shape(std::uint32_t window, std::uint8_t kind);
    // GetImage of the whole window as 32-bit words, row by row.
    std::vector<std::uint32_t> image(std::uint32_t window);

    void set_root_text(const std::string& property, const std::string& text);
    void set_active_window(std::uint32_t window);
    void delete_root_property(const std::string& property);
    // A mapped plain window of the root depth.
    std::uint32_t create_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h);

private:
    std::vector<std::uint32_t> windows_named(const std::string& name);

    xcb_connection_t* c_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t root_visual_ = 0;
};

// Which pixels of a w × h area the rectangles cover.
std::vector<bool> covered(const std::vector<x11::ShapeRect>& rects, std::uint32_t w, std::uint32_t h);

}  // namespace parlox::overlay::testing
