/*
 * Opens an X connection that closes itself, and looks up screens and atoms on it for the X11 code.
 */
#include "x11_connection.hpp"

namespace xkbtype {

Result<XcbOpened> connect_x11(const Host& host) {
    auto display = host.var("DISPLAY");
    // An empty name is refused too, because xcb would then read the process's own DISPLAY.
    if (!display || display->empty()) return fail("failed to connect to the X server", Error("DISPLAY is not set"));
    int screen = 0;
    XcbConnection c(xcb_connect(display->c_str(), &screen));
    // xcb_connect returns an object even on failure, so the error is asked for separately.
    if (int err = xcb_connection_has_error(c.get()))
        return fail("failed to connect to the X server",
                    Error("cannot open display " + *display + " (xcb error " + std::to_string(err) + ")"));
    return XcbOpened{std::move(c), screen};
}

xcb_screen_t* screen_of(xcb_connection_t* c, int screen) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screen; ++i) xcb_screen_next(&it);
    // Null when screen is past the last root.
    return it.rem ? it.data : nullptr;
}

xcb_atom_t intern_atom(xcb_connection_t* c, const std::string& name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace xkbtype
