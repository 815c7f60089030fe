/*
 * Does a window manager's work over one xcb connection: it creates windows, writes their
 * properties and moves the focus. xcb only queues requests, so the methods that change something
 * end in input_focus(), directly or through set_active(). Its reply shows that the server has
 * handled what was sent before.
 */
#include "support/x_window_manager.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <stdexcept>

namespace parlox::testing {

XWindowManager::XWindowManager(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) {
        // xcb_connect returns an object even on failure, and it must be released here because the
        // destructor does not run after this throw.
        xcb_disconnect(c_);
        throw std::runtime_error("cannot connect to " + display);
    }
    // The root of the first screen, whichever screen the display string names.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // 18 is the length of the name; the 0 lets the server create the atom if it does not exist
    // yet.
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    if (!reply) throw std::runtime_error("cannot intern _NET_ACTIVE_WINDOW");
    active_ = reply->atom;
    std::free(reply);
}

XWindowManager::~XWindowManager() { xcb_disconnect(c_); }

std::uint32_t XWindowManager::map_window() {
    const std::uint32_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_, w);
    input_focus();
    return w;
}

void XWindowManager::destroy(std::uint32_t window) {
    xcb_destroy_window(c_, window);
    input_focus();
}

void XWindowManager::set_wm_class(std::uint32_t window, const std::string& bytes) {
    // The bytes go in unchanged, so the caller supplies the NULs that separate and end the two
    // parts.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
    input_focus();
}

void XWindowManager::set_active(std::optional<std::uint32_t> window) {
    if (window) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, active_, XCB_ATOM_WINDOW, 32, 1, &*window);
    } else {
        xcb_delete_property(c_, root_, active_);
    }
    input_focus();
}

std::optional<std::uint32_t> XWindowManager::find_by_class(const std::string& window_class) {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return std::nullopt;
    std::optional<std::uint32_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    // Looks at direct children of the root only and stops at the first match.
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* prop = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        // A window can vanish between the two requests; it is then skipped.
        if (!prop) continue;
        // "instance\0class\0"
        const std::string bytes(static_cast<const char*>(xcb_get_property_value(prop)),
                                static_cast<std::size_t>(xcb_get_property_value_length(prop)));
        std::free(prop);
        const std::size_t split = bytes.find('\0');
        // For "xterm\0XTerm\0" split is 5 and the next NUL is at 11, so 11 - 5 - 1 = 5 characters
        // are compared. Without a closing NUL the rest of the bytes is taken.
        if (split != std::string::npos && bytes.substr(split + 1, bytes.find('\0', split + 1) - split - 1) == window_class) {
            found = children[i];
        }
    }
    std::free(tree);
    return found;
}

void XWindowManager::focus(std::uint32_t window) {
    // Should the window go away, the focus reverts to the pointer's root.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    set_active(window);
}

// A round trip: also what makes the calls above wait for the server.
std::uint32_t XWindowManager::input_focus() {
    auto* reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    const std::uint32_t focus = reply ? reply->focus : 0;
    std::free(reply);
    return focus;
}

}  // namespace parlox::testing
