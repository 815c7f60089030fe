/*
 * Looks at an X server from outside the overlays, over a connection of its own, and sets up root
 * properties and plain windows for them to react to. Queries send a request and wait for its
 * answer through reply(), which throws when none comes in time or the server refuses. Changes have
 * no answer of their own, so check() follows them with a round trip that brings their errors to
 * light. The waiting methods repeat such queries until a condition holds or their limit has
 * passed. All of them share the single connection that the constructor opens and the destructor
 * closes.
 */
#include "x_probe.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "window/xcb_reply.hpp"

namespace parlox::overlay::testing {

namespace {

// The limit for one answer, separate from the limits callers pass for a whole wait. A slow answer
// can therefore carry a wait past its own limit.
constexpr std::chrono::milliseconds kLimit{5000};

// Callers keep the result in a local while they read it, because the xcb accessors return pointers
// into the reply's memory.
template <typename R>
window::XcbReply<R> reply(xcb_connection_t* c, unsigned sequence) {
    auto r = window::await_reply<R>(c, sequence, std::chrono::steady_clock::now() + kLimit, kLimit);
    if (!r) throw std::runtime_error("X probe: " + r.error().full_text());
    return std::move(*r);
}

// After unchecked requests: one round trip within the limit, then any
// error they caused is in the event queue.
void check(xcb_connection_t* c) {
    // The server handles a connection's requests in order, so once this answer has arrived, the
    // errors of all earlier requests have arrived too.
    const auto cookie = xcb_get_input_focus(c);
    reply<xcb_get_input_focus_reply_t>(c, cookie.sequence);
    // Takes only what is already queued and never reads from the socket. Ordinary events are
    // dropped; the first error ends the loop with an exception and leaves the rest in the queue.
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
        // Response type 0 marks an error instead of an event. Type and code are read before the
        // memory is freed.
        const bool error = ev->response_type == 0;
        const int code = reinterpret_cast<xcb_generic_error_t*>(ev)->error_code;
        std::free(ev);
        if (error) throw std::runtime_error("X probe: X error " + std::to_string(code));
    }
}

}  // namespace

// For properties of format 32. Only whole words are taken: 10 bytes give 2 words and the last 2
// bytes are left out. Copying avoids reading the string's bytes through a pointer that may not be
// aligned for words.
std::vector<std::uint32_t> XProbe::Property::words() const {
    std::vector<std::uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

XProbe::XProbe(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through the connection's state and does not return null, so this
    // check has to come before the setup is read.
    if (xcb_connection_has_error(c_)) throw std::runtime_error("X probe: cannot connect to " + display);
    // The first screen is used, whatever screen number the display string names.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    root_visual_ = screen->root_visual;
}

XProbe::~XProbe() { xcb_disconnect(c_); }

// The 0 lets the server create a missing atom, so asking for a name nobody has used yet is not an
// error.
std::uint32_t XProbe::atom(const std::string& name) {
    const auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    return reply<xcb_intern_atom_reply_t>(c_, cookie.sequence)->atom;
}

std::string XProbe::atom_name(std::uint32_t a) {
    const auto cookie = xcb_get_atom_name(c_, a);
    auto r = reply<xcb_get_atom_name_reply_t>(c_, cookie.sequence);
    // The name in the reply has no terminating zero, so its length must be passed along.
    return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

std::optional<XProbe::Property> XProbe::property(std::uint32_t window, const std::string& name) {
    // Any type is accepted and nothing is deleted. The length counts 32-bit units, so at most 256
    // KiB are read.
    const auto cookie = xcb_get_property(c_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16);
    auto r = reply<xcb_get_property_reply_t>(c_, cookie.sequence);
    // Type None means the window lacks the property. One that exists but is empty comes back as a
    // Property with no bytes.
    if (r->type == XCB_ATOM_NONE) return std::nullopt;
    return Property{r->type, r->format,
                    std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                                static_cast<std::size_t>(xcb_get_property_value_length(r.get())))};
}

std::vector<std::uint32_t> XProbe::windows_named(const std::string& name) {
    // Only direct children of the root are listed; a window that a window manager has put inside a
    // frame is not found.
    const auto cookie = xcb_query_tree(c_, root_);
    auto tree = reply<xcb_query_tree_reply_t>(c_, cookie.sequence);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const std::uint32_t wm_name = atom("WM_NAME");
    std::vector<std::uint32_t> out;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        // A window of a client that just left can go between the two
        // requests: its BadWindow only means it is not the one.
        const auto p = xcb_get_property(c_, 0, children[i], wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16);
        auto r = window::await_reply<xcb_get_property_reply_t>(c_, p.sequence, std::chrono::steady_clock::now() + kLimit,
                                                               kLimit);
        if (!r) {
            // A timeout or a lost connection would spoil every later answer as well, so these
            // throw. Other errors concern only this child, and the search goes on.
            if (r.error().kind() == ErrorKind::Timeout || xcb_connection_has_error(c_)) {
                throw std::runtime_error("X probe: " + r.error().full_text());
            }
            continue;
        }
        const std::string_view value(static_cast<const char*>(xcb_get_property_value(r->get())),
                                     static_cast<std::size_t>(xcb_get_property_value_length(r->get())));
        // A missing property has an empty value too, so without the type test an empty name would
        // match every window that has no WM_NAME.
        if ((*r)->type != XCB_ATOM_NONE && value == name) out.push_back(children[i]);
    }
    return out;
}

// Searches at least once, even with a limit of 0. Among several matches it returns the lowest in
// the stacking order, as the server lists children from the bottom up.
std::optional<std::uint32_t> XProbe::find_window(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto found = windows_named(name); !found.empty()) return found.front();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Succeeds at once if no such window exists, so it cannot tell a window that has gone from one
// that never appeared.
bool XProbe::wait_no_window(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!windows_named(name).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

XProbe::Attributes XProbe::attributes(std::uint32_t window) {
    const auto cookie = xcb_get_window_attributes(c_, window);
    auto r = reply<xcb_get_window_attributes_reply_t>(c_, cookie.sequence);
    // Viewable means that the window and all its ancestors are mapped; being mapped alone is not
    // enough.
    return {r->override_redirect != 0, r->map_state == XCB_MAP_STATE_VIEWABLE, r->visual};
}

// Waits for either state. A window that is destroyed meanwhile makes attributes() throw, so its
// end does not count as becoming hidden.
bool XProbe::wait_viewable(std::uint32_t window, bool viewable, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (attributes(window).viewable != viewable) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

XProbe::Geometry XProbe::geometry(std::uint32_t window) {
    const auto cookie = xcb_get_geometry(c_, window);
    auto r = reply<xcb_get_geometry_reply_t>(c_, cookie.sequence);
    return {r->x, r->y, r->width, r->height, r->depth};
}

// `kind` selects the shape extension's bounding, clip or input region. The rectangles are relative
// to the window's own origin.
std::vector<x11::ShapeRect> XProbe::shape(std::uint32_t window, std::uint8_t kind) {
    const auto cookie = xcb_shape_get_rectangles(c_, window, kind);
    auto r = reply<xcb_shape_get_rectangles_reply_t>(c_, cookie.sequence);
    std::vector<x11::ShapeRect> out;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r.get()); ++i) {
        out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    }
    return out;
}

std::vector<std::uint32_t> XProbe::image(std::uint32_t window) {
    const Geometry g = geometry(window);
    // The server refuses this for a window that is not viewable or reaches beyond the screen, and
    // the refusal surfaces as an exception from reply(). Callers should wait until the window is
    // viewable first.
    const auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(g.width),
                                      static_cast<std::uint16_t>(g.height), ~0u);
    auto r = reply<xcb_get_image_reply_t>(c_, cookie.sequence);
    std::vector<std::uint32_t> out(std::size_t{g.width} * g.height);
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
    // The copy assumes four bytes per pixel. An image stored more narrowly is caught here, before
    // the copy could read past the reply.
    if (length < out.size() * 4) throw std::runtime_error("X probe: short image");
    std::memcpy(out.data(), xcb_get_image_data(r.get()), out.size() * 4);
    return out;
}

void XProbe::set_root_text(const std::string& property, const std::string& text) {
    // Format 8 makes the length a count of bytes.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom(property), XCB_ATOM_STRING, 8,
                                          static_cast<std::uint32_t>(text.size()), text.data());
    check(c_);
}

void XProbe::set_active_window(std::uint32_t window) {
    // Format 32 with one element: the length counts window ids, not bytes.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"),
                                          XCB_ATOM_WINDOW, 32, 1, &window);
    check(c_);
}

void XProbe::delete_root_property(const std::string& property) {
    // Deleting a property that is not there is no error in X, so this can be called without
    // knowing whether it was set.
    xcb_delete_property(c_, root_, atom(property));
    check(c_);
}

std::uint32_t XProbe::create_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const std::uint32_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {1};  // override-redirect: placed where asked
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, root_visual_,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, id);
    // Covers both requests, so a refused creation throws here and the caller never gets an
    // unusable id. The window is not destroyed explicitly; it goes when this probe's connection
    // closes.
    check(c_);
    return id;
}

// Turns rectangles into a row-by-row map, so that two lists can be compared by the pixels they
// cover, however they are cut up. With w = 4, the rectangle {1, 1, 2, 1} sets entries 5 and 6.
// Overlaps are harmless.
std::vector<bool> covered(const std::vector<x11::ShapeRect>& rects, std::uint32_t w, std::uint32_t h) {
    std::vector<bool> out(std::size_t{w} * h, false);
    for (const auto& r : rects) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                // Parts outside the area are dropped. The signs are tested before the casts, which
                // would turn negative coordinates into huge ones.
                if (x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < w && static_cast<std::uint32_t>(y) < h)
                    out[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = true;
            }
        }
    }
    return out;
}

}  // namespace parlox::overlay::testing
